// The server's parts in one process: start modes, the type library and its
// checks, the registry entries, TAX_Object and its error path.

#include "Korvel_TLB.h"
#include "Registry.h"
#include "StartMode.h"
#include "TestHost.h"
#include "TypeLibrary.h"
#include "UAX_Object.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace korvel;

namespace {

// --- Start modes ---------------------------------------------------------------

struct ModeCase {
    // Also becomes the last part of the gtest test name, so it may hold only letters, digits and
    // underscores and must differ from the other rows.
    const char* name;
    std::vector<std::string> args;
    StartMode mode;
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const ModeCase& row, std::ostream* os)
{
    *os << row.name;
}

class StartModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StartModes, AreDecidedByTheFirstSwitchTestThatFinds)
{
    // The modes are compared by name so that a failing row prints two readable words; two modes
    // sharing one name would pass for each other here.
    EXPECT_EQ(StartModeName(FindStartMode(GetParam().args)), StartModeName(GetParam().mode));
}

// The rows fix two rules. A switch is exactly one "/" or "-" plus the whole name in either case,
// so "/regserverx" and "--regserver" count as ordinary arguments. Priority lies in the order of
// the tests, not of the arguments: automation is looked for first, then registration, then
// unregistration, so {"/regserver", "x", "-embedding"} gives Automation although "/regserver"
// stands first.
const ModeCase kModes[] = {
    {"NoArguments", {}, StartMode::Standalone},
    {"SlashRegServer", {"/regserver"}, StartMode::RegServer},
    {"DashUpperRegServer", {"-REGSERVER"}, StartMode::RegServer},
    {"MixedCase", {"/RegServer"}, StartMode::RegServer},
    {"UnregServer", {"/unregserver"}, StartMode::UnregServer},
    {"LongerName", {"/regserverx"}, StartMode::Standalone},
    {"NoPrefix", {"regserver"}, StartMode::Standalone},
    {"DoublePrefix", {"--regserver"}, StartMode::Standalone},
    {"PrefixAlone", {"/", "-"}, StartMode::Standalone},
    {"Embedding", {"-Embedding"}, StartMode::Automation},
    {"Automation", {"/AUTOMATION"}, StartMode::Automation},
    {"RegisterTestedBeforeUnregister", {"/unregserver", "/regserver"}, StartMode::RegServer},
    {"AutomationTestedFirst", {"/regserver", "x", "-embedding"}, StartMode::Automation},
    {"OtherArgumentsIgnored", {"file.txt", "/unregserver"}, StartMode::UnregServer},
};

INSTANTIATE_TEST_SUITE_P(Switches, StartModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The type library ------------------------------------------------------------

QByteArray typeLibraryDocument()
{
    QFile f(KorvelTypeLibraryResource);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed open is only recorded
    // and the caller goes on with an empty document.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "the resource is compiled in";
    return f.readAll();
}

TEST(TypeLibraryResource, HoldsEveryItemOfTheLibrary)
{
    const TypeLibrary lib = LoadTypeLibrary(KorvelTypeLibraryResource);
    // These sizes are asserted because the code below indexes the lists; with a shorter list it
    // would read past the end.
    ASSERT_EQ(lib.interfaces.size(), 1u);
    ASSERT_EQ(lib.classes.size(), 1u);
    ASSERT_EQ(lib.imports.size(), 2u);
    const auto& i = lib.interfaces[0];
    const auto& c = lib.classes[0];
    ASSERT_EQ(i.methods.size(), 3u);
    // Flattens one method into a line such as "Start 1 HRESULT in theVarkoApp: IVarkoApplication*
    // (o)": name, DISPID, result, then direction, name, type and bus type of the argument. A
    // method without arguments ends after its result, with no trailing space.
    auto method = [&](size_t n) {
        const auto& m = i.methods[n];
        std::string args;
        for (const auto& a : m.args)
            args += a.direction + " " + a.name + ": " + a.type + " (" + a.busType + ")";
        return m.name + " " + std::to_string(m.dispid) + " " + m.result + (args.empty() ? "" : " " + args);
    };
    // Everything is turned into text so that one loop can compare it, and a mismatch does not hide
    // the ones after it. The 10 vtable entries are the three of IUnknown, the four that IDispatch
    // adds and the library's own three methods, so a new method changes this number too.
    const std::pair<std::string, std::string> items[] = {
        {lib.name, "Korvel"},
        {lib.helpString, "Korvel Library"},
        {lib.libid, LIBID_Korvel},
        {std::to_string(lib.major) + "." + std::to_string(lib.minor), "1.0"},
        {std::to_string(lib.lcid), "1033"},
        {lib.sysKind, "SYS_WIN32"},
        {lib.imports[0].file + " " + lib.imports[0].libid + " " + lib.imports[0].version,
         "stdole2.tlb {00020430-0000-0000-C000-000000000046} 2.0"},
        {lib.imports[1].file + " " + lib.imports[1].libid + " " + lib.imports[1].version,
         "Varko.exe\\110 {DD5C1112-592F-11D3-9619-000021C6D845} 1.0"},
        {lib.imports[1].supplies, std::string("IVarkoApplication ") + IID_IVarkoApplication},
        {i.name + " " + i.busName, "IAX_Object Korvel.IAX_Object"},
        {i.iid, IID_IAX_Object},
        {i.kind, "TKIND_DISPATCH"},
        {i.typeFlags, "TYPEFLAG_FDUAL TYPEFLAG_FOLEAUTOMATION TYPEFLAG_FDISPATCHABLE"},
        {i.base, "IDispatch"},
        {std::to_string(i.major) + "." + std::to_string(i.minor), "1.0"},
        {i.helpString, "Dispatch interface for AX_Object Object"},
        {std::to_string(i.vtableEntries), "10"},
        {method(0), "Start 1 HRESULT in theVarkoApp: IVarkoApplication* (o)"},
        {method(1), "Stop 2 HRESULT"},
        {method(2), "Example 3 HRESULT"},
        {c.name, "AX_Object"},
        {c.clsid, CLSID_AX_Object},
        {std::to_string(c.major) + "." + std::to_string(c.minor), "1.0"},
        {c.helpString, "AX_Object Object"},
        {c.typeFlags, "TYPEFLAG_FCANCREATE"},
        {c.defaultInterface, "Korvel.IAX_Object"},
        {lib.progId(c), "Korvel.AX_Object"},
    };
    for (const auto& [actual, expected] : items)
        EXPECT_EQ(actual, expected);
}

TEST(TypeLibraryResource, GivesTheFactoryItsNames)
{
    AX_ObjectFactory f = CreateAX_ObjectFactory(LoadTypeLibrary(KorvelTypeLibraryResource));
    EXPECT_EQ(f.className, "AX_Object");
    EXPECT_EQ(f.description, "AX_Object Object");
    EXPECT_EQ(f.progId, "Korvel.AX_Object");
    EXPECT_EQ(f.clsid, CLSID_AX_Object);
    // Asserted, not expected, because the next line dereferences it.
    ASSERT_TRUE(f.classObject);
    EXPECT_EQ(f.classObject->progId(), "Korvel.AX_Object");
}

// One way to spoil the sound type library: a single text replacement and the complaint it must
// cause.
struct BrokenLibrary {
    const char* name;
    // The text must occur in the document, and only its first occurrence is replaced, so a short
    // text such as value="2" relies on the order of the annotations.
    std::string from, to;
    std::string message;  // a part of the error
    // False means ParseTypeLibrary itself must throw; true means it must succeed and
    // CreateAX_ObjectFactory must throw, because only the factory compares the library with what
    // TAX_Object implements.
    bool parses = false;  // the document is sound, the factory refuses it
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const BrokenLibrary& row, std::ostream* os)
{
    *os << row.name;
}

class BrokenLibraries : public ::testing::TestWithParam<BrokenLibrary> {};

TEST_P(BrokenLibraries, AreRefusedWithWhatIsWrong)
{
    const BrokenLibrary& b = GetParam();
    std::string doc = typeLibraryDocument().toStdString();
    const auto at = doc.find(b.from);
    // Stops a row whose text has vanished from the document; replace() at npos would throw an
    // exception unrelated to the case.
    ASSERT_NE(at, std::string::npos) << b.from;
    doc.replace(at, b.from.size(), b.to);
    try {
        TypeLibrary lib = ParseTypeLibrary(QByteArray::fromStdString(doc), "test.xml");
        // ASSERT_TRUE and FAIL leave the test by returning, not by throwing an OleError, so the
        // handler below sees only errors from the parser or the factory.
        ASSERT_TRUE(b.parses) << "the parser accepted it";
        CreateAX_ObjectFactory(lib);
        FAIL() << "the factory accepted it";
    } catch (const OleError& e) {
        EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        // A failure HRESULT has its top bit set and is therefore negative.
        EXPECT_LT(e.status(), 0);
    }
}

// BadVersion carries the following LCID annotation in its text to hit the library's own version
// and no other Version annotation. SharedDispid turns Example's 3 into 2, which collides with
// Stop; MissingDispid empties Stop's 2 instead.
const BrokenLibrary kBroken[] = {
    {"NotXml", "<node name=\"/Korvel\">", "<node name=\"/Korvel\"><<", "test.xml, line"},
    {"NoLibid", "Korvel.TypeLib.LIBID\"", "Korvel.TypeLib.Other\"", "the library has no LIBID"},
    {"LowerCaseGuid", "{E17DA0CC-A1A3", "{e17da0cc-A1A3", "LIBID \"{e17da0cc"},
    {"BadVersion", "name=\"Korvel.TypeLib.Version\" value=\"1.0\"/>\n  <annotation name=\"Korvel.TypeLib.LCID\"",
     "name=\"Korvel.TypeLib.Version\" value=\"one\"/>\n  <annotation name=\"Korvel.TypeLib.LCID\"",
     "Version \"one\" is not major.minor"},
    {"MissingDispid", "value=\"2\"", "value=\"\"", "method Stop has no DISPID"},
    {"SharedDispid", "value=\"3\"", "value=\"2\"", "methods Stop and Example share DISPID 2"},
    {"NoClsid", "Korvel.TypeLib.CLSID", "Korvel.TypeLib.Clsid", "class AX_Object has no CLSID"},
    {"ForeignDefaultInterface", "value=\"Korvel.IAX_Object\"", "value=\"Korvel.IOther\"",
     "default interface Korvel.IOther is not in the library"},
    {"UnknownMethod", "<method name=\"Example\">", "<method name=\"Sample\">",
     "IAX_Object.Sample is not implemented by TAX_Object", true},
    {"WrongArgument", "type=\"o\"", "type=\"s\"", "the arguments of IAX_Object.Start are \"s\"", true},
};

INSTANTIATE_TEST_SUITE_P(TypeLibrary, BrokenLibraries, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The registry ------------------------------------------------------------

std::string temporaryFolder()
{
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal. The returned pointer refers to this local array; the
    // conversion to std::string copies it in time.
    char tmpl[] = "/tmp/korvel-reg-XXXXXX";
    return mkdtemp(tmpl);
}

// Returns the bytes unchanged, line ends included. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own folder with a registry file that already holds another program's
// entries, so a test can tell what registration adds from what it must leave alone.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = temporaryFolder();
        registry_ = folder_ + "/classes.reg";
        services_ = folder_ + "/services";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before entries() reads it back.
        std::ofstream(registry_, std::ios::binary) << readAll(KORVEL_TESTDATA_DIR "/server/other.reg");
        other_ = entries();
        ASSERT_EQ(other_.size(), 3u) << "the other program's text values";
    }
    // Runs after a failed assertion as well, including one in SetUp, so the folder does not stay
    // behind.
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    // Loads the file afresh on each call, so the tests judge what reached the disk and not what a
    // RegistryFile object remembers.
    std::vector<RegistryFile::Entry> entries()
    {
        RegistryFile r(registry_);
        r.load();
        return r.entries();
    }
    void registerAt(const std::string& exe) { RegisterServer(library_, cls_, exe, registry_, services_); }

    std::string folder_, registry_, services_;
    std::vector<RegistryFile::Entry> other_;
    // Initialised when gtest constructs the fixture, before SetUp, so main must have registered
    // the resource by then.
    TypeLibrary library_ = LoadTypeLibrary(KorvelTypeLibraryResource);
    ServerClass cls_{CLSID_AX_Object, "Korvel.AX_Object", "AX_Object Object"};
};

// Makes one comparable line of an entry. An empty name is the key's default value and is shown as
// "@", the sign .reg files use; the interface's version thus reads: key "Version" = 1.0.
std::string describe(const RegistryFile::Entry& e)
{
    return e.key + (e.name.empty() ? " @" : " \"" + e.name + "\"") + " = " + e.value;
}

TEST_F(Registration, WritesExactlyTheEntriesInTheirOrderAfterTheOtherProgramsOnes)
{
    // The space in the folder name is what makes the quoting visible in the expected values.
    const std::string exe = "/opt/Korvel Suite/bin/korvel";
    registerAt(exe);
    const std::string lib = "TypeLib\\{E17DA0CC-A1A3-461F-96A5-BEAA62216514}\\1.0";
    const std::string itf = "Interface\\{11113CB1-E4AA-41C4-850C-0DE612D3014D}";
    const std::string cls = "CLSID\\{CA517C66-9579-4634-B207-75ECEF35197B}";
    // First come the type library's entries, then the interface's, then the class's with its
    // ProgID. The 409 in the win32 key is the library's LCID 1033 in hexadecimal (4 * 256 + 9).
    // The interface's version is a named value under TypeLib, while the class's version is a
    // subkey with a default value.
    const RegistryFile::Entry expected[] = {
        {lib, "", "Korvel Library"},
        {lib + "\\FLAGS", "", "0"},
        {lib + "\\409\\win32", "", "\"/opt/Korvel Suite/bin/korvel\""},
        {lib + "\\HELPDIR", "", "\"/opt/Korvel Suite/bin\""},
        {itf, "", "IAX_Object"},
        {itf + "\\ProxyStubClsid", "", "{00020424-0000-0000-C000-000000000046}"},
        {itf + "\\ProxyStubClsid32", "", "{00020424-0000-0000-C000-000000000046}"},
        {itf + "\\TypeLib", "", "{E17DA0CC-A1A3-461F-96A5-BEAA62216514}"},
        {itf + "\\TypeLib", "Version", "1.0"},
        {cls, "", "AX_Object Object"},
        {cls + "\\LocalServer32", "", "\"/opt/Korvel Suite/bin/korvel\""},
        {"Korvel.AX_Object", "", "AX_Object Object"},
        {"Korvel.AX_Object\\Clsid", "", "{CA517C66-9579-4634-B207-75ECEF35197B}"},
        {cls + "\\ProgID", "", "Korvel.AX_Object"},
        {cls + "\\Version", "", "1.0"},
        {cls + "\\TypeLib", "", "{E17DA0CC-A1A3-461F-96A5-BEAA62216514}"},
    };
    std::vector<std::string> want;
    for (const auto& e : other_)
        want.push_back(describe(e));
    for (const auto& e : expected)
        want.push_back(describe(e));
    std::vector<std::string> got;
    for (const auto& e : entries())
        got.push_back(describe(e));
    // Comparing whole lists catches missing, extra and reordered entries at once: the 3 seeded
    // ones must still come first, followed by the 16 new ones.
    EXPECT_EQ(got, want);

    // Only the path is quoted; the switch stays outside as a separate argument. With it, a server
    // started by the bus ends up in FindStartMode's Automation mode.
    EXPECT_EQ(readAll(services_ + "/Korvel.AX_Object.service"),
              "[D-BUS Service]\nName=Korvel.AX_Object\nExec=\"/opt/Korvel Suite/bin/korvel\" -Embedding\n");
    // Searched in the raw text because this also proves that the continued line and its CRLF ends
    // survive the rewriting of the file.
    EXPECT_NE(readAll(registry_).find("\"Blob\"=hex:01,02,03,\\\r\n  04,05\r\n"), std::string::npos)
        << "the other program's binary value is kept as it was";
}

TEST_F(Registration, PathWithoutSpaceIsWrittenAsIs)
{
    registerAt("/usr/bin/korvel");
    RegistryFile r(registry_);
    r.load();
    EXPECT_EQ(r.value("CLSID\\{CA517C66-9579-4634-B207-75ECEF35197B}\\LocalServer32"), "/usr/bin/korvel");
    EXPECT_EQ(readAll(services_ + "/Korvel.AX_Object.service"),
              "[D-BUS Service]\nName=Korvel.AX_Object\nExec=/usr/bin/korvel -Embedding\n");
}

TEST_F(Registration, RegisteringAgainChangesNothing)
{
    registerAt("/usr/bin/korvel");
    const std::string once = readAll(registry_);
    registerAt("/usr/bin/korvel");
    // Comparing bytes rules out duplicated and moved entries as well as changed values.
    EXPECT_EQ(readAll(registry_), once);
}

TEST_F(Registration, UnregistrationLeavesNoTraceAndKeepsTheOtherProgram)
{
    registerAt("/usr/bin/korvel");
    UnregisterServer(library_, cls_, registry_, services_);
    std::vector<std::string> got, want;
    for (const auto& e : entries())
        got.push_back(describe(e));
    for (const auto& e : other_)
        want.push_back(describe(e));
    EXPECT_EQ(got, want);
    // The raw text is searched too, since a key header left without values would not show up in a
    // list of values.
    const std::string text = readAll(registry_);
    for (const char* trace : {"E17DA0CC", "11113CB1", "CA517C66", "Korvel"})
        EXPECT_EQ(text.find(trace), std::string::npos) << trace;
    // The service file must be gone as well, so stat has to fail.
    struct stat st {};
    EXPECT_NE(::stat((services_ + "/Korvel.AX_Object.service").c_str(), &st), 0);
}

TEST_F(Registration, GarbledFileIsNamedAndLeftAlone)
{
    std::ofstream(registry_, std::ios::app) << "this is not a value\r\n";
    const std::string before = readAll(registry_);
    try {
        registerAt("/usr/bin/korvel");
        FAIL() << "registration went on";
    } catch (const OleError& e) {
        EXPECT_NE(std::string(e.what()).find(registry_ + ", line 15"), std::string::npos) << e.what();
    }
    // The error has to come before anything is written, otherwise the other program's entries
    // could be lost with the garbled line.
    EXPECT_EQ(readAll(registry_), before);
}

TEST_F(Registration, UnwritableFolderIsNamed)
{
    // A regular file stands where a folder is needed, so creating anything below it fails even for
    // root, whom permission bits would not stop.
    const std::string blocker = folder_ + "/file";
    std::ofstream(blocker) << "x";
    try {
        RegisterServer(library_, cls_, "/usr/bin/korvel", blocker + "/classes.reg", services_);
        FAIL() << "no error";
    } catch (const OleError& e) {
        EXPECT_NE(std::string(e.what()).find(blocker), std::string::npos) << e.what();
    }
}

// --- TAX_Object ------------------------------------------------------------------

struct SafeCallCase {
    const char* name;
    std::function<void()> raise;
    HRESULT status;
    std::string description;
    uint32_t helpContext;
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const SafeCallCase& row, std::ostream* os)
{
    *os << row.name;
}

class SafeCall : public ::testing::TestWithParam<SafeCallCase> {};

TEST_P(SafeCall, AnswersTheStatusAndSetsTheErrorInformation)
{
    const auto& c = GetParam();
    // If raise did not throw, S_OK would remain and fail the comparison, because each row expects
    // a failure status.
    HRESULT status = S_OK;
    try {
        c.raise();
    } catch (...) {
        // std::current_exception only yields the exception while a handler is active, so the call
        // belongs inside this block.
        status = HandleSafeCallException(std::current_exception());
    }
    EXPECT_EQ(status, c.status);
    auto info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->iid, IID_IAX_Object);
    // The source is the server's own ProgID even in the row whose OleError was thrown with the
    // source "x".
    EXPECT_EQ(info->source, "Korvel.AX_Object");
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->helpContext, c.helpContext);
}

// A negative status passes through, with description and help context. Statuses 1 and 0 would read
// as success to the caller, so they become E_UNEXPECTED, yet the text and help context survive. A
// std::exception supplies its what() text, and a thrown int gets a fixed one.
const SafeCallCase kSafeCalls[] = {
    {"OleErrorWithNegativeStatus", [] { throw OleError("Нет окна", E_ACCESSDENIED, "x", 77); },
     E_ACCESSDENIED, "Нет окна", 77},
    {"OleErrorWithPositiveStatus", [] { throw OleError("odd", 1, "", 5); }, E_UNEXPECTED, "odd", 5},
    {"OleErrorWithZeroStatus", [] { throw OleError("zero", 0); }, E_UNEXPECTED, "zero", 0},
    {"OtherException", [] { throw std::runtime_error("out of memory"); }, E_UNEXPECTED, "out of memory", 0},
    {"NotAnException", [] { throw 42; }, E_UNEXPECTED, "Unknown error", 0},
};

INSTANTIATE_TEST_SUITE_P(ErrorPath, SafeCall, ::testing::ValuesIn(kSafeCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AX_Object, StartKeepsOnlyTheLastApplicationAndStopLetsItGo)
{
    ComPtr<testhost::Model> first(new testhost::Model), second(new testhost::Model);
    // Counts are compared with this starting value, so objects alive from elsewhere do not disturb
    // the test.
    const int objectsBefore = ObjectCount();
    ComPtr<TAX_Object> o(new TAX_Object);
    ComPtr<TAX_Object> other(new TAX_Object);
    EXPECT_EQ(ObjectCount(), objectsBefore + 2);
    EXPECT_EQ(o->Start(first), S_OK);
    EXPECT_EQ(o->Start(second), S_OK);
    EXPECT_EQ(other->Start(first), S_OK);
    // One reference is the local pointer and one is other's. The reference that o took was dropped
    // when its second Start replaced the application.
    EXPECT_EQ(first->RefCount(), 2u) << "ours and other's";
    EXPECT_EQ(second->RefCount(), 2u);
    EXPECT_EQ(o->App().get(), second.get());
    EXPECT_EQ(o->Start(nullptr), S_OK) << "an empty argument empties FApp";
    EXPECT_FALSE(o->App());
    EXPECT_EQ(second->RefCount(), 1u);
    EXPECT_EQ(o->Stop(), S_OK) << "Stop with FApp empty is harmless";
    EXPECT_EQ(other->Stop(), S_OK);
    EXPECT_EQ(first->RefCount(), 1u);
    other = nullptr;
    EXPECT_EQ(ObjectCount(), objectsBefore + 1);
}

TEST(AX_Object, ExampleReturnsOnlyWhenItsWindowHasGone)
{
    ComPtr<TAX_Object> o(new TAX_Object);
    ComPtr<testhost::Model> host(new testhost::Model);
    o->Start(host);
    std::vector<std::string> seen;  // the title of the modal window, when one was open
    // Runs from the event loop that Example keeps going while its window is open, and records the
    // title before closing the window, which lets Example return.
    auto closeWindow = [&] {
        QWidget* w = QApplication::activeModalWidget();
        seen.push_back(w ? w->windowTitle().toStdString() : "<none>");
        if (w)
            w->close();
    };
    // Has to be armed before the call, because Example blocks this thread until the window is
    // closed.
    QTimer::singleShot(50, closeWindow);
    EXPECT_EQ(o->Example(), S_OK);
    ASSERT_EQ(seen.size(), 1u) << "Example waited for the window";
    EXPECT_EQ(seen[0], "Замена 06.08.07") << "a modal tool window was open";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // What remains is the local pointer and the one o keeps from Start; a third would mean the
    // closed window still held the host.
    EXPECT_EQ(host->RefCount(), 2u) << "the window's reference went with it";

    // Empties FApp, so the second round opens the window with no host at all.
    o->Stop();
    QTimer::singleShot(50, closeWindow);
    EXPECT_EQ(o->Example(), S_OK) << "a window without a host reference";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "Замена 06.08.07");
}

TEST(AX_Object, LastReleaseRunsTheHandlerFromTheEventLoop)
{
    int calls = 0;
    SetLastReleaseHandler([&] { ++calls; });
    ComPtr<TAX_Object> a(new TAX_Object), b(new TAX_Object);
    // b is still alive, so this release must not count as the last one, even after the events have
    // been processed.
    a = nullptr;
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
    b = nullptr;
    EXPECT_EQ(calls, 0) << "not from inside the release";
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    // The handler refers to the local variable calls, so it has to be removed before this function
    // returns.
    SetLastReleaseHandler(nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // Widgets need a QApplication, and this one outlives the whole test run, which is why the
    // tests have their own main.
    QApplication app(argc, argv);
    // Registers the resource explicitly, since a linker may drop the automatic registration of one
    // kept in a static library. Qt requires this macro to be used outside a namespace.
    Q_INIT_RESOURCE(Korvel);
    // The last argument replaces a value already set, so the tests do not depend on the WINDIR of
    // the machine they run on.
    setenv("WINDIR", "/nonexistent-korvel-windir", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
