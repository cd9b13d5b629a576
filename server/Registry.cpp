/*
 * Keeps a registry of classes in a REGEDIT4 text file and writes or removes one server's entries
 * there, together with its D-Bus activation file. RegisterServer and UnregisterServer both load
 * the registry into memory, edit its keys and save it back, and only then touch the activation
 * file. Strings are escaped when set and unescaped when read, while other kinds of value stay as
 * raw text so that they survive a rewrite. Failures to read or write these files throw OleError.
 */
#include "Registry.h"

#include "OleError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvel {

namespace {

constexpr const char* kRoot = "HKEY_CLASSES_ROOT\\";
constexpr const char* kHeader = "REGEDIT4";
// The automation marshaller every dual interface names.
constexpr const char* kPSOAInterface = "{00020424-0000-0000-C000-000000000046}";

// Folds ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass through
// unchanged.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool sameKey(const std::string& a, const std::string& b)
{
    return lower(a) == lower(b);
}

// True only for keys strictly below the parent. The backslash test keeps "CLSID\AB" from counting
// as a subkey of "CLSID\A", and the size test comes first so that the index stays in range.
bool isUnder(const std::string& key, const std::string& parent)
{
    return key.size() > parent.size() && key[parent.size()] == '\\' &&
           sameKey(key.substr(0, parent.size()), parent);
}

// The inverse of unquote(): a backslash or quote gets a backslash before it, so C:\a is stored as
// "C:\\a".
std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The string inside a quoted REGEDIT4 value; nothing if `raw` is not one.
std::optional<std::string> unquote(const std::string& raw, size_t* end = nullptr)
{
    if (raw.empty() || raw[0] != '"')
        return std::nullopt;
    std::string out;
    for (size_t i = 1; i < raw.size(); ++i) {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // string.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else if (raw[i] == '"') {
            // The index just past the closing quote. For "a"="b" it is 3, where load() then
            // expects the equals sign.
            if (end)
                *end = i + 1;
            return out;
        } else {
            out += raw[i];
        }
    }
    return std::nullopt;
}

[[noreturn]] void fileError(const std::string& what, const std::string& path, int err)
{
    throw OleError(what + " " + path + ": " + std::strerror(err), E_ACCESSDENIED);
}

void makeDirectories(const std::string& dir)
{
    if (dir.empty())
        return;
    std::string partial;
    std::stringstream parts(dir);
    std::string part;
    if (dir[0] == '/')
        partial = "/";
    // Creates one level per pass: "/a//b" makes "/a/" and then "/a/b/", the empty part between the
    // slashes being skipped.
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += part + "/";
        // A level that already exists is the normal case, also when another process creates it at
        // the same moment.
        if (mkdir(partial.c_str(), 0755) < 0 && errno != EEXIST)
            fileError("Cannot create the folder", partial, errno);
    }
}

std::string directoryOf(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".", so the result is never empty
    // for makeDirectories().
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` to a new file next to `path` and renames it over `path`.
void replaceFile(const std::string& path, const std::string& text, const char* what)
{
    makeDirectories(directoryOf(path));
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. The process id keeps two processes from writing to the same temporary file.
    const std::string temp = path + ".new." + std::to_string(getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fileError(std::string("Cannot write ") + what, path, errno);
    size_t done = 0;
    // write() may accept only part of the text, so the loop goes on from the bytes already
    // written.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close() and unlink() can overwrite errno before the message is
            // built.
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            fileError(std::string("Cannot write ") + what, path, err);
        }
        done += size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file. close() is checked too, since some file systems report write errors
    // only there.
    if (::fsync(fd) < 0 || ::close(fd) < 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fileError(std::string("Cannot write ") + what, path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) < 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fileError(std::string("Cannot write ") + what, path, err);
    }
}

std::string dataHome()
{
    // An empty variable counts as unset. Without HOME either, the path becomes relative to the
    // current directory.
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d)
        return d;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share";
}

// Lower-case hexadecimal without prefix or padding: 1033 becomes "409" and 0 becomes "0".
std::string hexLcid(uint32_t lcid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", lcid);
    return buf;
}

std::string versionText(int major, int minor)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%d", major, minor);
    return buf;
}

std::string sysKindKey(const std::string& sysKind)
{
    if (sysKind == "SYS_WIN16")
        return "win16";
    if (sysKind == "SYS_WIN64")
        return "win64";
    // Any other kind, including an empty or unknown one, is registered as win32.
    return "win32";
}

} // namespace

// --- RegistryFile ----------------------------------------------------------------

RegistryFile::Key* RegistryFile::find(const std::string& key)
{
    // The returned pointer points into keys_, so adding or deleting a key can invalidate it.
    for (auto& k : keys_)
        if (sameKey(k.name, key))
            return &k;
    return nullptr;
}

const RegistryFile::Key* RegistryFile::find(const std::string& key) const
{
    return const_cast<RegistryFile*>(this)->find(key);
}

void RegistryFile::load()
{
    keys_.clear();
    struct stat st {};
    // stat() tells a missing file, which leaves the registry empty, from one that cannot be
    // reached, which throws.
    if (::stat(path_.c_str(), &st) < 0) {
        if (errno == ENOENT)
            return;
        fileError("Cannot read the registry file", path_, errno);
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        fileError("Cannot read the registry file", path_, errno ? errno : EIO);
    std::string line;
    int number = 0;
    bool header = false;
    auto bad = [&](const std::string& what) {
        throw OleError("Registry file " + path_ + ", line " + std::to_string(number) + ": " + what,
                       E_FAIL);
    };
    while (std::getline(in, line)) {
        ++number;
        // getline() removes only the line feed; dropping the carriage return lets files with
        // either line ending load.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A UTF-8 byte order mark would otherwise make the header comparison fail.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        if (line.empty() || line[0] == ';')
            continue;
        if (!header) {
            // The header must match exactly, case included, and only blank lines and comments may
            // come before it.
            if (line != kHeader)
                bad("\"" + line + "\" where the header REGEDIT4 belongs");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']')
                bad("the key \"" + line + "\" has no closing bracket");
            std::string name = line.substr(1, line.size() - 2);
            // The root is compared without regard to case and then cut off, so keys_ holds names
            // such as "CLSID\{...}" and save() puts the root back in its standard spelling.
            if (lower(name.substr(0, std::strlen(kRoot))) != lower(kRoot))
                bad("the key \"" + name + "\" is not below HKEY_CLASSES_ROOT");
            name.erase(0, std::strlen(kRoot));
            if (!find(name))
                keys_.push_back({name, {}});
            continue;
        }
        if (keys_.empty())
            bad("a value before the first key");
        std::string name;
        size_t eq = 0;
        if (line[0] == '@') {
            eq = 1;
        } else {
            size_t end = 0;
            auto n = unquote(line, &end);
            if (!n)
                bad("\"" + line + "\" is neither a key nor a value");
            name = *n;
            eq = end;
        }
        // Nothing may stand between the name and the equals sign, not even a space.
        if (eq >= line.size() || line[eq] != '=')
            bad("the value \"" + line + "\" has no \"=\"");
        std::string raw = line.substr(eq + 1);
        // Binary values continue over lines ending with a backslash.
        while (!raw.empty() && raw.back() == '\\' && raw[0] != '"' && std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The backslash and the line break stay in the raw text, so save() writes the value
            // back over the same lines.
            raw += "\r\n" + line;
        }
        // Checked here so that a broken string is reported with its line number instead of later
        // reading as absent.
        if (raw[0] == '"' && !unquote(raw))
            bad("the text of \"" + line + "\" has no closing quote");
        Key& key = keys_.back();
        auto same = std::find_if(key.values.begin(), key.values.end(),
                                 [&](const Value& v) { return sameKey(v.name, name); });
        if (same != key.values.end())
            same->raw = raw;
        else
            key.values.push_back({name, raw});
    }
    if (in.bad())
        fileError("Cannot read the registry file", path_, errno);
}

void RegistryFile::save() const
{
    std::string text = std::string(kHeader) + "\r\n";
    for (const auto& key : keys_) {
        text += "\r\n[" + std::string(kRoot) + key.name + "]\r\n";
        // The raw text is already in file form and must not be quoted again; only the name needs
        // escaping. An empty name is written as "@", the key's default value.
        for (const auto& v : key.values)
            text += (v.name.empty() ? "@" : quote(v.name)) + "=" + v.raw + "\r\n";
    }
    replaceFile(path_, text, "the registry file");
}

void RegistryFile::setValue(const std::string& key, const std::string& name, const std::string& value)
{
    Key* k = find(key);
    if (!k) {
        keys_.push_back({key, {}});
        // Taken after the push_back, which may move the vector's elements.
        k = &keys_.back();
    }
    for (auto& v : k->values) {
        if (sameKey(v.name, name)) {
            // Overwrites in place, whatever kind the value had, so registering again neither
            // duplicates entries nor changes their order.
            v.raw = quote(value);
            return;
        }
    }
    k->values.push_back({name, quote(value)});
}

void RegistryFile::deleteKey(const std::string& key)
{
    // Parent and subkeys are separate entries in one flat list, so both tests are needed. Deleting
    // an absent key changes nothing.
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                               [&](const Key& k) { return sameKey(k.name, key) || isUnder(k.name, key); }),
                keys_.end());
}

bool RegistryFile::hasKey(const std::string& key) const
{
    return find(key) != nullptr;
}

std::optional<std::string> RegistryFile::value(const std::string& key, const std::string& name) const
{
    if (const Key* k = find(key))
        for (const auto& v : k->values)
            if (sameKey(v.name, name))
                return unquote(v.raw);
    return std::nullopt;
}

std::vector<RegistryFile::Entry> RegistryFile::entries() const
{
    std::vector<Entry> out;
    // Values that are not quoted strings, such as binary ones, are left out, as are keys without
    // values.
    for (const auto& k : keys_)
        for (const auto& v : k.values)
            if (auto text = unquote(v.raw))
                out.push_back({k.name, v.name, *text});
    return out;
}

std::vector<std::string> RegistryFile::keys() const
{
    std::vector<std::string> out;
    for (const auto& k : keys_)
        out.push_back(k.name);
    return out;
}

// --- Registration ----------------------------------------------------------------

std::string RegistryPath()
{
    if (const char* p = std::getenv("KORVEL_REGISTRY"); p && *p)
        return p;
    return dataHome() + "/korvel/classes.reg";
}

std::string ServiceDirectory()
{
    if (const char* p = std::getenv("KORVEL_SERVICE_DIR"); p && *p)
        return p;
    return dataHome() + "/dbus-1/services";
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    // readlink() adds no terminating zero, so the string is built from the returned length. On
    // failure the result is an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, size_t(n));
}

std::string QuotedPath(const std::string& path)
{
    // "/opt/my app/korvel" comes back in double quotes and "/opt/korvel" unchanged. When
    // setValue() stores the former, quote() escapes these quotes, so they remain part of the
    // value.
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

namespace {

std::string typeLibKey(const TypeLibrary& lib)
{
    return "TypeLib\\" + lib.libid + "\\" + versionText(lib.major, lib.minor);
}

std::string serviceFile(const std::string& dir, const ServerClass& cls)
{
    return dir + "/" + cls.progId + ".service";
}

} // namespace

void RegisterServer(const TypeLibrary& lib, const ServerClass& cls, const std::string& executable,
                    const std::string& registryPath, const std::string& serviceDirectory)
{
    // Loading first keeps the entries of other programs, since save() rewrites the whole file. A
    // registry that cannot be parsed throws here, before anything is written.
    RegistryFile reg(registryPath);
    reg.load();
    // The type library's standard registration.
    const std::string tl = typeLibKey(lib);
    reg.setValue(tl, "", lib.helpString);
    reg.setValue(tl + "\\FLAGS", "", "0");
    // With language 0 and a win32 library at version 1.0 the key ends in "\1.0\0\win32". The path
    // is that of the executable because the type library is compiled into it.
    reg.setValue(tl + "\\" + hexLcid(lib.lcid) + "\\" + sysKindKey(lib.sysKind), "", QuotedPath(executable));
    reg.setValue(tl + "\\HELPDIR", "", QuotedPath(directoryOf(executable)));
    for (const auto& i : lib.interfaces) {
        const std::string key = "Interface\\" + i.iid;
        reg.setValue(key, "", i.name);
        reg.setValue(key + "\\ProxyStubClsid", "", kPSOAInterface);
        reg.setValue(key + "\\ProxyStubClsid32", "", kPSOAInterface);
        reg.setValue(key + "\\TypeLib", "", lib.libid);
        // Ties the interface to this version of the library; the text matches the last part of the
        // key from typeLibKey().
        reg.setValue(key + "\\TypeLib", "Version", versionText(lib.major, lib.minor));
    }
    // The class, in this order.
    const std::string clsKey = "CLSID\\" + cls.clsid;
    reg.setValue(clsKey, "", cls.description);
    reg.setValue(clsKey + "\\LocalServer32", "", QuotedPath(executable));
    reg.setValue(cls.progId, "", cls.description);
    reg.setValue(cls.progId + "\\Clsid", "", cls.clsid);
    reg.setValue(clsKey + "\\ProgID", "", cls.progId);
    reg.setValue(clsKey + "\\Version", "", versionText(lib.major, lib.minor));
    reg.setValue(clsKey + "\\TypeLib", "", lib.libid);
    reg.save();

    // The file name and the Name entry both use the ProgID, the bus name clients ask for. The bus
    // starts the program with -Embedding. This comes after save(), so a failed registry write
    // leaves the activation file as it was.
    replaceFile(serviceFile(serviceDirectory, cls),
                "[D-BUS Service]\nName=" + cls.progId + "\nExec=" + QuotedPath(executable) +
                    " -Embedding\n",
                "the activation file");
}

void UnregisterServer(const TypeLibrary& lib, const ServerClass& cls, const std::string& registryPath,
                      const std::string& serviceDirectory)
{
    RegistryFile reg(registryPath);
    reg.load();
    // The type library's registration; its LIBID key goes with its last version.
    reg.deleteKey(typeLibKey(lib));
    const std::string libKey = "TypeLib\\" + lib.libid;
    // The current version is gone by now, so any key still below the LIBID belongs to another
    // version and the LIBID key must stay.
    bool otherVersions = false;
    for (const auto& k : reg.keys())
        otherVersions = otherVersions || isUnder(k, libKey);
    if (!otherVersions)
        reg.deleteKey(libKey);
    for (const auto& i : lib.interfaces)
        reg.deleteKey("Interface\\" + i.iid);
    const std::string clsKey = "CLSID\\" + cls.clsid;
    // Undoes the class entries in the reverse of the order in which they were written. deleteKey()
    // takes subkeys along, so the last call also removes any others below the class.
    reg.deleteKey(clsKey + "\\TypeLib");
    reg.deleteKey(clsKey + "\\Version");
    reg.deleteKey(clsKey + "\\ProgID");
    reg.deleteKey(cls.progId + "\\Clsid");
    reg.deleteKey(cls.progId);
    reg.deleteKey(clsKey + "\\LocalServer32");
    reg.deleteKey(clsKey);
    reg.save();

    const std::string service = serviceFile(serviceDirectory, cls);
    // A missing activation file is no error, so unregistering twice or without a prior
    // registration succeeds.
    if (::unlink(service.c_str()) < 0 && errno != ENOENT)
        fileError("Cannot remove the activation file", service, errno);
}

} // namespace korvel
