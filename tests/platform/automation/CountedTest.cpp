/*
 * Exercises the reference counting of ComPtr together with Counted, using a Probe that raises a
 * caller's flag from its destructor. A table of small actions covers copying, assigning, moving
 * and resetting, and compares the count left behind with the flag. Separate tests cover adopting a
 * reference that is already owned and crossing between interfaces with query. Counts are read
 * through raw pointers, so each read has to happen while some ComPtr still holds the object.
 */
#include "Unknown.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace korvel {
namespace {

class IProbe : public IUnknown {
public:
    virtual int id() const = 0;
};

class IOther : public IUnknown {};

// Tells its owner when it is gone, so that a test can see the last Release.
class Probe : public Counted<IProbe> {
public:
    Probe(int id, bool& deleted) : id_(id), deleted_(deleted) {}
    int id() const override { return id_; }

protected:
    ~Probe() override { deleted_ = true; }

private:
    int id_;
    // Refers to a flag in the test, which must outlive the object.
    bool& deleted_;
};

TEST(ComPtr, ReferencesTakenAndReleased)
{
    struct Row {
        const char* name;
        // Works on two fresh objects a and b, each held once by `ha` / `hb`;
        // returns what the test keeps holding afterwards.
        std::function<std::pair<ComPtr<IProbe>, ComPtr<IProbe>>(ComPtr<IProbe>, ComPtr<IProbe>)> act;
        // Compared with RefCount while the returned pair is still alive.
        uint32_t refsA; // 0: a must be deleted
        uint32_t refsB;
    };
    using P = ComPtr<IProbe>;
    const Row rows[] = {
        {"held once", [](P a, P b) { return std::pair{a, b}; }, 1, 1},
        {"copy takes a reference", [](P a, P b) { P c = a; return std::pair{c, b}; }, 1, 1},
        {"copy assignment takes the new and releases the old",
         [](P a, P b) { P c = b; c = a; return std::pair{c, P()}; }, 1, 0},
        {"copy assignment over a live holder",
         [](P a, P b) { P keep = b; b = a; return std::pair{b, keep}; }, 1, 1},
        {"self-assignment keeps the object",
         [](P a, P b) {
             // Source and target are the same holder here. Releasing the old object before taking
             // the new one would drop the count from 1 to 0 and delete it.
             P& same = a;
             a = same;
             return std::pair{a, b};
         },
         1, 1},
        {"move takes no reference and empties the source",
         [](P a, P b) {
             P moved = std::move(a);
             EXPECT_FALSE(a);
             return std::pair{moved, b};
         },
         1, 1},
        {"move assignment releases the old target",
         [](P a, P b) {
             b = std::move(a);
             EXPECT_FALSE(a);
             return std::pair{b, P()};
         },
         1, 0},
        {"null assignment releases", [](P a, P b) { a = nullptr; return std::pair{a, b}; }, 0, 1},
        {"reset releases", [](P a, P b) { b.reset(); return std::pair{a, b}; }, 1, 0},
        {"two holders of one object", [](P a, P) { return std::pair{a, a}; }, 2, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool aDeleted = false, bDeleted = false;
        Probe* a = new Probe(1, aDeleted);
        Probe* b = new Probe(2, bDeleted);
        {
            // The arguments and the action's own copies are gone once this statement ends, so only
            // `first` and `second` still count.
            auto [first, second] = r.act(ComPtr<IProbe>(a), ComPtr<IProbe>(b));
            EXPECT_EQ(aDeleted, r.refsA == 0);
            EXPECT_EQ(bDeleted, r.refsB == 0);
            // After deletion `a` dangles, so its count may be read only while the flag is unset.
            if (!aDeleted) {
                EXPECT_EQ(a->RefCount(), r.refsA);
            }
            if (!bDeleted) {
                EXPECT_EQ(b->RefCount(), r.refsB);
            }
        }
        EXPECT_TRUE(aDeleted) << "the last holder gone, the object must be deleted";
        EXPECT_TRUE(bDeleted) << "the last holder gone, the object must be deleted";
    }
}

TEST(ComPtr, AdoptTakesOverAnOwnedReference)
{
    bool deleted = false;
    Probe* p = new Probe(1, deleted);
    // A fresh object starts at 0; this makes the 1 that adopt takes over without adding another.
    p->AddRef();
    {
        ComPtr<IProbe> adopted = ComPtr<IProbe>::adopt(p);
        EXPECT_EQ(p->RefCount(), 1u);
    }
    EXPECT_TRUE(deleted);
}

TEST(ComPtr, QueryAndConversionShareTheObject)
{
    bool deleted = false;
    ComPtr<IProbe> probe(new Probe(7, deleted));
    {
        const ComPtr<IUnknown> unknown = probe; // converting copy
        EXPECT_EQ(static_cast<Probe*>(probe.get())->RefCount(), 2u);
        const ComPtr<IProbe> back = query<IProbe>(unknown);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id(), 7);
        EXPECT_EQ(back, probe);
        // Held by `probe`, `unknown` and `back`.
        EXPECT_EQ(static_cast<Probe*>(probe.get())->RefCount(), 3u);
        EXPECT_FALSE(query<IOther>(unknown)) << "an interface the object lacks";
    }
    EXPECT_EQ(static_cast<Probe*>(probe.get())->RefCount(), 1u);
    probe = nullptr;
    EXPECT_TRUE(deleted);
}

} // namespace
} // namespace korvel
