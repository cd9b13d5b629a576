/*
 * Reads a D-Bus introspection document into a TypeLibrary, taking what D-Bus itself cannot express
 * from annotations under one prefix. ParseTypeLibrary walks the root node and hands child elements
 * to readInterface, readMethod and readClass, which share one forward-only Reader. Each of these
 * must consume its element to the end tag before it returns, or its caller's loop loses its place.
 * Annotations are gathered first and checked after the loop, so their order within an element is
 * free. Any failed check throws through Reader::fail, and no partial library is returned.
 */
#include "TypeLibrary.h"

#include "OleError.h"

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <map>

namespace korvel {

namespace {

constexpr const char* kPrefix = "Korvel.TypeLib.";
// A type library that cannot be loaded.
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);

using Annotations = std::map<std::string, std::string>;

struct Reader {
    QXmlStreamReader xml;
    std::string origin;

    // Since this never returns, the checks that call it need no else branch. The line reported is
    // where the reader stands now; for a missing annotation that is the end of the element, not
    // its start.
    [[noreturn]] void fail(const std::string& what) const
    {
        throw OleError("Type library " + origin + ", line " + std::to_string(xml.lineNumber()) +
                           ": " + what,
                       TYPE_E_CANTLOADLIBRARY);
    }
    std::string attribute(const char* name) const
    {
        return xml.attributes().value(QLatin1String(name)).toString().toStdString();
    }
    // Stores the value under the name without the prefix, so "Korvel.TypeLib.DISPID" becomes
    // "DISPID". Foreign annotations are dropped, and of two with the same name the later wins.
    void annotate(Annotations& into)
    {
        const std::string name = attribute("name");
        if (name.rfind(kPrefix, 0) == 0)
            into[name.substr(std::char_traits<char>::length(kPrefix))] = attribute("value");
        // Needed for foreign annotations too: it moves past the end tag, where the caller's
        // readNextStartElement has to continue.
        xml.skipCurrentElement();
    }
};

// An annotation with an empty value counts as missing.
std::string required(const Reader& r, const Annotations& a, const std::string& key,
                     const std::string& owner)
{
    auto it = a.find(key);
    if (it == a.end() || it->second.empty())
        r.fail(owner + " has no " + key);
    return it->second;
}

// Lower-case digits are refused, so GUIDs from a library can be compared as plain strings, as
// CreateAX_ObjectFactory does with the IID.
std::string guid(const Reader& r, const Annotations& a, const std::string& key, const std::string& owner)
{
    static const QRegularExpression form(
        "^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
    std::string value = required(r, a, key, owner);
    if (!form.match(QString::fromStdString(value)).hasMatch())
        r.fail(owner + ": " + key + " \"" + value + "\" is not a braced upper-case GUID");
    return value;
}

// The two parts are separate integers, not a decimal fraction: "1.10" gives major 1 and minor 10.
// Both outputs stay untouched when the check fails.
void version(const Reader& r, const Annotations& a, const std::string& owner, int& major, int& minor)
{
    static const QRegularExpression form("^(\\d+)\\.(\\d+)$");
    const std::string value = required(r, a, "Version", owner);
    auto m = form.match(QString::fromStdString(value));
    if (!m.hasMatch())
        r.fail(owner + ": Version \"" + value + "\" is not major.minor");
    major = m.captured(1).toInt();
    minor = m.captured(2).toInt();
}

int integer(const Reader& r, const Annotations& a, const std::string& key, const std::string& owner)
{
    const std::string value = required(r, a, key, owner);
    bool ok = false;
    // Base 0 follows the C prefixes: "0x10" is 16, "010" is 8 and "10" is 10.
    const int n = QString::fromStdString(value).toInt(&ok, 0);
    if (!ok)
        r.fail(owner + ": " + key + " \"" + value + "\" is not a number");
    return n;
}

// Expects the reader on the method's start tag and leaves it on the end tag. The DISPID is
// mandatory, while a missing Result becomes HRESULT.
TypeLibrary::Method readMethod(Reader& r, const std::string& owner)
{
    TypeLibrary::Method m;
    m.name = r.attribute("name");
    const std::string self = owner + ", method " + m.name;
    Annotations a;
    while (r.xml.readNextStartElement()) {
        if (r.xml.name() == QLatin1String("annotation")) {
            r.annotate(a);
        } else if (r.xml.name() == QLatin1String("arg")) {
            TypeLibrary::Arg arg{r.attribute("name"), r.attribute("type"), r.attribute("direction"), {}};
            // D-Bus introspection lets a method argument omit its direction, which then means
            // "in". Filling it in here lets inSignature compare with "in" alone.
            if (arg.direction.empty())
                arg.direction = "in";
            Annotations argA;
            while (r.xml.readNextStartElement()) {
                if (r.xml.name() == QLatin1String("annotation"))
                    r.annotate(argA);
                else
                    r.xml.skipCurrentElement();
            }
            if (arg.name.empty() || arg.busType.empty())
                r.fail(self + " has an argument without a name or type");
            // The Type annotation names the type library's type; without it the D-Bus type string
            // stands in.
            arg.type = argA.count("Type") ? argA["Type"] : arg.busType;
            m.args.push_back(std::move(arg));
        } else {
            r.xml.skipCurrentElement();
        }
    }
    m.dispid = integer(r, a, "DISPID", self);
    m.result = a.count("Result") ? a["Result"] : "HRESULT";
    return m;
}

TypeLibrary::Interface readInterface(Reader& r)
{
    TypeLibrary::Interface i;
    i.busName = r.attribute("name");
    // The short name is what follows the last dot: "Korvel.IAX_Object" gives "IAX_Object", and a
    // name without a dot is kept whole.
    const auto dot = i.busName.rfind('.');
    i.name = dot == std::string::npos ? i.busName : i.busName.substr(dot + 1);
    const std::string self = "interface " + i.busName;
    Annotations a;
    while (r.xml.readNextStartElement()) {
        if (r.xml.name() == QLatin1String("annotation"))
            r.annotate(a);
        else if (r.xml.name() == QLatin1String("method"))
            i.methods.push_back(readMethod(r, self));
        else
            r.xml.skipCurrentElement();
    }
    i.iid = guid(r, a, "IID", self);
    i.kind = required(r, a, "Kind", self);
    // Kind and Base must be present. TypeFlags and HelpString are read with operator[], so they
    // are simply empty when absent.
    i.typeFlags = a["TypeFlags"];
    i.base = required(r, a, "Base", self);
    i.helpString = a["HelpString"];
    version(r, a, self, i.major, i.minor);
    i.vtableEntries = a.count("VTableEntries") ? integer(r, a, "VTableEntries", self) : 0;
    // DISPIDs must be unique within one interface. emplace leaves the first entry in place, so the
    // error can name both methods.
    std::map<int, std::string> dispids;
    for (const auto& m : i.methods) {
        if (auto [it, fresh] = dispids.emplace(m.dispid, m.name); !fresh)
            r.fail(self + ": methods " + it->second + " and " + m.name + " share DISPID " +
                   std::to_string(m.dispid));
    }
    return i;
}

TypeLibrary::CoClass readClass(Reader& r)
{
    TypeLibrary::CoClass c;
    c.name = r.attribute("name");
    const std::string self = "class " + c.name;
    Annotations a;
    while (r.xml.readNextStartElement()) {
        if (r.xml.name() == QLatin1String("annotation"))
            r.annotate(a);
        else
            r.xml.skipCurrentElement();
    }
    c.clsid = guid(r, a, "CLSID", self);
    version(r, a, self, c.major, c.minor);
    c.helpString = required(r, a, "HelpString", self);
    c.typeFlags = a["TypeFlags"];
    c.defaultInterface = required(r, a, "DefaultInterface", self);
    return c;
}

} // namespace

// Joins the type strings in document order: arguments "s" in, "i" out and "d" in give "sd".
std::string TypeLibrary::Method::inSignature() const
{
    std::string sig;
    for (const auto& a : args)
        if (a.direction == "in")
            sig += a.busType;
    return sig;
}

// Compares the full bus name, not the short one. The pointer refers into the interfaces vector and
// is good only while the library lives and that vector is unchanged.
const TypeLibrary::Interface* TypeLibrary::findInterface(const std::string& busName) const
{
    for (const auto& i : interfaces)
        if (i.busName == busName)
            return &i;
    return nullptr;
}

TypeLibrary ParseTypeLibrary(const QByteArray& document, const std::string& origin)
{
    Reader r{QXmlStreamReader(document), origin};
    TypeLibrary lib;
    if (!r.xml.readNextStartElement() || r.xml.name() != QLatin1String("node"))
        r.fail("the document is not a D-Bus introspection node");
    Annotations a;
    while (r.xml.readNextStartElement()) {
        if (r.xml.name() == QLatin1String("annotation"))
            r.annotate(a);
        else if (r.xml.name() == QLatin1String("interface"))
            lib.interfaces.push_back(readInterface(r));
        else if (r.xml.name() == QLatin1String("node"))
            lib.classes.push_back(readClass(r));
        else
            r.xml.skipCurrentElement();
    }
    // The loop ends on malformed XML just as it does on the closing tag, so the two are told apart
    // here, before missing annotations are reported.
    if (r.xml.hasError())
        r.fail(r.xml.errorString().toStdString());
    const std::string self = "the library";
    lib.name = required(r, a, "Name", self);
    lib.helpString = required(r, a, "HelpString", self);
    lib.libid = guid(r, a, "LIBID", self);
    version(r, a, self, lib.major, lib.minor);
    lib.lcid = uint32_t(integer(r, a, "LCID", self));
    lib.sysKind = required(r, a, "SysKind", self);
    // Imports are numbered from 1 without gaps: with Import1 and Import3 only the first is read.
    // File decides whether an entry exists, its LIBID is then mandatory, and Version and Supplies
    // may be empty.
    for (int n = 1; a.count("Import" + std::to_string(n) + ".File"); ++n) {
        const std::string k = "Import" + std::to_string(n) + ".";
        lib.imports.push_back({a[k + "File"], guid(r, a, k + "LIBID", self), a[k + "Version"],
                               a[k + "Supplies"]});
    }
    if (lib.classes.empty())
        r.fail("the library has no class");
    // Checked after the whole document is read, so a class may come before its interface.
    // DefaultInterface must hold the full bus name.
    for (const auto& c : lib.classes)
        if (!lib.findInterface(c.defaultInterface))
            r.fail("class " + c.name + ": the default interface " + c.defaultInterface +
                   " is not in the library");
    return lib;
}

TypeLibrary LoadTypeLibrary(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OleError("Type library " + path.toStdString() + " cannot be read: " +
                           file.errorString().toStdString(),
                       TYPE_E_CANTLOADLIBRARY);
    return ParseTypeLibrary(file.readAll(), path.toStdString());
}

} // namespace korvel
