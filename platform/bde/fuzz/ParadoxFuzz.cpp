// libFuzzer entry: one input is one Paradox file of any kind. A table has
// its header parsed and every field of every record decoded; an X file its
// index header described against the table its own fields make, its records
// read and the index rebuilt; a tree file its blocks walked.

#include "CodePage.h"
#include "Family.h"
#include "FieldText.h"
#include "Paradox.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace korvel::paradox;

namespace {

void decodeRows(const Header& h, std::span<const uint8_t> file)
{
    Family fam;
    fam.dbPath = "/nonexistent/fuzz.db";
    fam.folder = "/nonexistent";
    static CodePage cp(1251);
    for (const auto& r : readRecords(h, file, "fuzz")) {
        for (const auto& f : h.fields) {
            std::string_view v(r.bytes.data() + f.offset, f.length);
            (void)fieldText(fam, f, r.bytes, cp, ',');
            (void)fieldFloat(f, v);
            std::string bytes;
            (void)encodeFieldText(f, fieldText(fam, f, r.bytes, cp, '.'), cp, '.', bytes);
        }
    }
}

void indexFile(const Header& x, std::span<const uint8_t> file)
{
    // The table that this index could belong to: its own key fields, keyed
    // on the fields after the index fields.
    Header db = x;
    db.fileType = KeyedDb;
    db.fields.assign(x.fields.begin(), x.fields.end() - (x.fields.size() > 1 ? 1 : 0));
    db.numFields = uint16_t(db.fields.size());
    size_t offset = 0;
    for (auto& f : db.fields) {
        f.offset = offset;
        offset += f.length;
    }
    db.recordSize = uint16_t(offset);
    db.keyFields = 1;
    const bool composite = x.fileType == CompositeIndexX || x.fileType == CompositeIndexXMaintained;
    IndexFiles ix = describeIndex(db, x, composite, "fuzz.XG0");
    auto rows = readRecords(x, file, "fuzz");
    std::vector<StoredRecord> tableRows;
    for (const auto& r : rows) {
        StoredRecord t = r;
        t.bytes.resize(db.recordSize);
        tableRows.push_back(std::move(t));
    }
    std::string why;
    if (auto entries = buildEntries(db, ix, tableRows, why)) {
        auto rebuilt = writeIndexX(ix.x, *entries);
        Header again = parseHeader(rebuilt, "rebuilt");
        (void)readRecords(again, rebuilt, "rebuilt");
    }
}

void treeFile(const Header& t, std::span<const uint8_t> file)
{
    for (const auto& b : dataChain(t, file, "fuzz"))
        for (int i = 0; i < b.records; ++i) {
            const uint8_t* e = file.data() + b.offset + 6 + size_t(i) * t.recordSize;
            std::string_view shorts(reinterpret_cast<const char*>(e) + t.recordSize - 6, 6);
            (void)decodeShort(shorts.substr(0, 2));
            (void)decodeShort(shorts.substr(2, 2));
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> file(data, size);
    try {
        Header h = parseHeader(file, "fuzz");
        if (h.isTable())
            decodeRows(h, file);
        else if (h.isTree())
            treeFile(h, file);
        else
            indexFile(h, file);
    } catch (const FormatError&) {
        // a clear error is the expected answer to a bad file
    }
    return 0;
}
