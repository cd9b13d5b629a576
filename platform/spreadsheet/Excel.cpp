// The spreadsheet application behind "Excel.Application": workbooks of one
// worksheet each, kept in memory and saved as .xlsx files when the
// application quits or its last object is released. It is never shown and
// never asks, so saving is the only way a filled workbook reaches the user.

#include "Dispatch.h"
#include "WorkbookFile.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string_view>

namespace korvel {

namespace {

constexpr const char* kProgId = "Excel.Application";
// The sheet limits of the .xlsx format, checked by index() before a position gets into the cell
// map.
constexpr int32_t kMaxRow = 1048576;
constexpr int32_t kMaxColumn = 16384;
// Compared with the result of utf8Length, so it counts code points and not bytes.
constexpr size_t kMaxTextLength = 32767;

// Folds ASCII letters only. That is enough here, because one side is a member name or program
// identifier spelled in ASCII.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

[[noreturn]] void fail(const std::string& description, HRESULT status)
{
    throw OleError(description, status, kProgId);
}

// Code points of valid UTF-8 text, or npos when it is not valid UTF-8.
size_t utf8Length(std::string_view text)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The number of bytes after the lead byte, read from its top bits; 4 marks a byte that
        // cannot start a sequence, such as a stray continuation byte.
        const size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        if (extra == 4 || i + extra >= text.size())
            return std::string::npos;
        // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one,
        // two or three following bytes.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::string::npos;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by the number of following bytes: the lowest code point that needs that length.
        // Anything below it is an overlong form and makes the text invalid.
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::string::npos;
        i += extra + 1;
    }
    return count;
}

// Shared by the session and the objects that refer to it, so a cell written through a worksheet is
// what saveAll later finds. Cells are keyed by row and column, both counted from 1.
struct Workbook {
    std::string baseName;
    CellMap cells;
    bool saved = false;
};

// What every object of one application shares. Outlives them all, so the
// last release, whichever object it is, saves what was not saved yet.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ~Session()
    {
        try {
            saveAll();
        } catch (const std::exception& e) {
            // An exception leaving a destructor would end the process, and no caller is left to
            // receive it, so the message goes to stderr.
            std::fprintf(stderr, "korvel: %s\n", e.what());
        }
    }

    // Runs before every member call, so after a successful Quit all objects of the application
    // refuse work, including ones the caller still holds.
    void checkRunning(std::string_view type, const std::string& member) const
    {
        if (quit_)
            fail(std::string(kProgId) + " has quit: " + std::string(type) + "." + member + " cannot be called",
                 RPC_E_DISCONNECTED);
    }

    // The session keeps its own reference, so a workbook stays until it is saved even if the
    // caller releases its objects at once.
    std::shared_ptr<Workbook> add(std::string baseName)
    {
        books_.push_back(std::make_shared<Workbook>(Workbook{std::move(baseName), {}, false}));
        return books_.back();
    }

    void quit()
    {
        // The order matters: if saving throws, quit_ stays false, the application still answers
        // and Quit can be called again.
        saveAll();
        quit_ = true;
    }

private:
    // A workbook nobody wrote into holds nothing to keep and is dropped, as an
    // unchanged workbook closes without a question. Every other one is tried
    // even when an earlier one fails; the first failure is reported.
    void saveAll()
    {
        std::exception_ptr first;
        // One time for the whole run. Workbooks with the same base name therefore get the same
        // stamp, and SaveWorkbook tells them apart by a number at the end.
        const std::time_t now = std::time(nullptr);
        for (const auto& book : books_) {
            if (book->saved || book->cells.empty())
                continue;
            try {
                SaveWorkbook(SheetsDirectory(), book->baseName, book->cells, now);
                // Set only once the file is in place, so a workbook that failed is tried again by
                // the next Quit or by the destructor, and a saved one is not written twice.
                book->saved = true;
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    }

    std::vector<std::shared_ptr<Workbook>> books_;
    bool quit_ = false;
};

// Base of the four object types. Invoke is final and does the check on the session; a derived
// class supplies call(), where it matches the member name, then the kind, then the argument count,
// each with its own status.
class DispatchObject : public Counted<IDispatchObject> {
public:
    Variant Invoke(const std::string& member, InvokeKind kind, std::vector<Variant> args) final
    {
        session_->checkRunning(type_, member);
        return call(member, kind, args);
    }

protected:
    DispatchObject(std::shared_ptr<Session> session, const char* type)
        : session_(std::move(session)), type_(type)
    {
    }

    virtual Variant call(const std::string& member, InvokeKind kind, const std::vector<Variant>& args) = 0;

    [[noreturn]] void unknownName(const std::string& member) const
    {
        fail("Unknown name: " + std::string(type_) + " has no member \"" + member + "\"", DispatchStatus::UnknownName);
    }

    [[noreturn]] void wrongKind(const std::string& member, const char* what) const
    {
        fail("Member not found: " + std::string(type_) + "." + member + " " + what, DispatchStatus::MemberNotFound);
    }

    // Must pass before call() reads args by position. With low 0 and high 1, two arguments are
    // reported as "takes 0 to 1, got 2".
    void expectCount(const std::string& member, const std::vector<Variant>& args, size_t low, size_t high) const
    {
        if (args.size() >= low && args.size() <= high)
            return;
        const std::string wanted = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
        fail("Invalid number of parameters: " + std::string(type_) + "." + member + " takes " + wanted +
                 ", got " + std::to_string(args.size()),
             DispatchStatus::BadParamCount);
    }

    Variant object(DispatchObject* made) const { return Variant(ComPtr<IUnknown>(made)); }

    const std::shared_ptr<Session>& session() const { return session_; }

private:
    std::shared_ptr<Session> session_;
    // Kept as a bare pointer, so it has to outlive the object; the derived classes pass string
    // literals.
    const char* type_;
};

// What a late-bound read may arrive as. includes() looks for a shared bit, so a method call, a
// property read or both together are accepted.
constexpr InvokeKind kRead = InvokeKind::PropertyGet | InvokeKind::Method;

class Worksheet final : public DispatchObject {
public:
    Worksheet(std::shared_ptr<Session> session, std::shared_ptr<Workbook> book)
        : DispatchObject(std::move(session), "Worksheet"), book_(std::move(book))
    {
    }

private:
    Variant call(const std::string& member, InvokeKind kind, const std::vector<Variant>& args) override
    {
        if (!sameName(member, "Cells"))
            unknownName(member);
        // Tested before the read, because a put carries a third argument, the value, after row and
        // column.
        if (includes(kind, InvokeKind::PropertyPut)) {
            expectCount(member, args, 3, 3);
            put(cell(args), args[2]);
            return {};
        }
        if (!includes(kind, kRead))
            wrongKind(member, "is a property");
        expectCount(member, args, 2, 2);
        const auto found = book_->cells.find(cell(args));
        // A cell that was never written, or was cleared, reads as an empty value and not as an
        // error.
        return found == book_->cells.end() ? Variant() : found->second;
    }

    // Turns a row or column argument into a checked position. Text and booleans are refused, not
    // converted; a double is fine if it is whole, so 2.0 gives 2 and 2.5 fails.
    static int32_t index(const Variant& value, const char* what, int32_t max)
    {
        double number = 0;
        if (value.kind() == Variant::Kind::Int32 || value.kind() == Variant::Kind::Double)
            number = value.toDouble();
        else
            fail("Type mismatch: Cells " + std::string(what) + " must be a number, got " + value.debugString(),
                 DISP_E_TYPEMISMATCH);
        // NaN differs from its own floor and infinity exceeds max, so both fail here and the cast
        // below stays in range.
        if (number != std::floor(number) || number < 1 || number > max)
            fail("Cells " + std::string(what) + " " + value.debugString() + " is outside 1.." + std::to_string(max),
                 DISP_E_BADINDEX);
        return static_cast<int32_t>(number);
    }

    // Reads args[0] and args[1] unchecked, so expectCount has to come first. The row is checked
    // before the column.
    static std::pair<int32_t, int32_t> cell(const std::vector<Variant>& args)
    {
        return {index(args[0], "row", kMaxRow), index(args[1], "column", kMaxColumn)};
    }

    // Only values a workbook can hold are taken: anything else would make the
    // saved file unreadable and lose every statement in it.
    void put(std::pair<int32_t, int32_t> at, const Variant& value)
    {
        const std::string where = "Cells(" + std::to_string(at.first) + ", " + std::to_string(at.second) + ")";
        switch (value.kind()) {
        case Variant::Kind::Text: {
            // Empty text leaves the switch and erases the cell, just as an empty value does.
            if (value.text().empty())
                break;
            const size_t length = utf8Length(value.text());
            if (length == std::string::npos)
                fail("Type mismatch: the text for " + where + " is not valid UTF-8", DISP_E_TYPEMISMATCH);
            // Text that is too long is refused whole, not cut, so nothing goes missing unnoticed.
            if (length > kMaxTextLength)
                fail("The text for " + where + " has " + std::to_string(length) + " characters, more than " +
                         std::to_string(kMaxTextLength) + " a cell holds",
                     E_INVALIDARG);
            book_->cells[at] = value;
            return;
        }
        case Variant::Kind::Double:
            if (!std::isfinite(value.toDouble()))
                fail("Type mismatch: " + where + " cannot hold " + value.debugString(), DISP_E_TYPEMISMATCH);
            book_->cells[at] = value;
            return;
        case Variant::Kind::Int32:
        case Variant::Kind::Bool:
            book_->cells[at] = value;
            return;
        case Variant::Kind::Empty:
            break;
        case Variant::Kind::Object:
            fail("Type mismatch: " + where + " cannot hold an object", DISP_E_TYPEMISMATCH);
        }
        // Erasing instead of storing an empty value keeps cells.empty() meaningful: a workbook
        // whose cells were all cleared is dropped by saveAll like an untouched one.
        book_->cells.erase(at);
    }

    std::shared_ptr<Workbook> book_;
};

class WorkbookObject final : public DispatchObject {
public:
    WorkbookObject(std::shared_ptr<Session> session, std::shared_ptr<Workbook> book)
        : DispatchObject(std::move(session), "Workbook"), book_(std::move(book))
    {
    }

private:
    Variant call(const std::string& member, InvokeKind kind, const std::vector<Variant>& args) override
    {
        if (!sameName(member, "ActiveSheet"))
            unknownName(member);
        if (!includes(kind, kRead))
            wrongKind(member, "is read-only");
        expectCount(member, args, 0, 0);
        // Each read of ActiveSheet makes a new object over the same workbook, so all of them see
        // the same cells.
        return object(new Worksheet(session(), book_));
    }

    std::shared_ptr<Workbook> book_;
};

class Workbooks final : public DispatchObject {
public:
    explicit Workbooks(std::shared_ptr<Session> session) : DispatchObject(std::move(session), "Workbooks") {}

private:
    Variant call(const std::string& member, InvokeKind kind, const std::vector<Variant>& args) override
    {
        if (!sameName(member, "Add"))
            unknownName(member);
        if (!includes(kind, InvokeKind::Method))
            wrongKind(member, "is a method");
        expectCount(member, args, 0, 1);
        std::string templateName;
        // A missing argument and an explicit empty one mean the same: no template, and the base
        // name becomes "Book".
        if (!args.empty() && !args[0].isEmpty()) {
            if (args[0].kind() != Variant::Kind::Text)
                fail("Type mismatch: Workbooks.Add takes a template file name, got " + args[0].debugString(),
                     DISP_E_TYPEMISMATCH);
            templateName = args[0].text();
        }
        // The template file is not opened; its name alone is used, to name the saved workbook.
        return object(new WorkbookObject(session(), session()->add(TemplateBaseName(templateName))));
    }
};

class Application final : public DispatchObject {
public:
    // The one place where a session is made. Objects reached from this application are handed the
    // same one.
    Application() : DispatchObject(std::make_shared<Session>(), "Application") {}

private:
    Variant call(const std::string& member, InvokeKind kind, const std::vector<Variant>& args) override
    {
        if (sameName(member, "Workbooks")) {
            if (!includes(kind, kRead))
                wrongKind(member, "is read-only");
            expectCount(member, args, 0, 0);
            return object(new Workbooks(session()));
        }
        if (sameName(member, "Quit")) {
            if (!includes(kind, InvokeKind::Method))
                wrongKind(member, "is a method");
            expectCount(member, args, 0, 0);
            // A failed save reaches the caller as an exception from Quit, whereas after the last
            // release it could only be printed.
            session()->quit();
            return {};
        }
        unknownName(member);
    }
};

} // namespace

// Each call makes a separate application with its own session, so quitting one leaves the
// workbooks of another alone.
ComPtr<IDispatchObject> CreateOleObject(const std::string& progId)
{
    if (!sameName(progId, kProgId))
        throw OleError("Invalid class string: no automation object is registered as \"" + progId + "\"",
                       DispatchStatus::InvalidClassString);
    return ComPtr<IDispatchObject>(new Application());
}

// Unpacks what DispatchObject::object() packed. The pointer stays null both for a value of another
// kind and for an object that does not offer the interface, and both give the same error.
ComPtr<IDispatchObject> DispatchOf(const Variant& value)
{
    ComPtr<IDispatchObject> object;
    if (value.kind() == Variant::Kind::Object)
        object = query<IDispatchObject>(value.object());
    if (!object)
        throw OleError("Type mismatch: an automation object expected, got " + value.debugString(),
                       DISP_E_TYPEMISMATCH);
    return object;
}

} // namespace korvel
