/*
 * Checks how Variant, OleError and object references behave together. Variants are built from
 * text, numbers, booleans and counted objects, then tested for kind, typed access, equality and
 * ownership. Reading a value as the wrong kind has to throw an OleError, and a separate test
 * checks the fields that error carries. Ownership is observed through an object that sets a
 * caller's flag on destruction, so the flag has to outlive every reference to the object.
 */
#include "OleError.h"
#include "Variant.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvel {
namespace {

// Writes to the caller's flag from its destructor, which lets a test see the deletion without
// touching the freed object. The destructor is protected, so test code can't delete a Thing
// directly or put one on the stack; its life ends through the reference count.
class Thing : public Counted<IUnknown> {
public:
    explicit Thing(bool& deleted) : deleted_(deleted) {}

protected:
    ~Thing() override { deleted_ = true; }

private:
    bool& deleted_;
};

TEST(Variant, KindFollowsTheValue)
{
    // Declared before the object and the rows. Locals are destroyed in reverse order, so the flag
    // still exists when the last reference goes and the destructor writes to it.
    bool deleted = false;
    const ComPtr<IUnknown> object(new Thing(deleted));
    struct Row {
        const char* name;
        Variant value;
        Variant::Kind kind;
    };
    const Row rows[] = {
        {"default", Variant(), Variant::Kind::Empty},
        {"text literal", Variant("Номер участка"), Variant::Kind::Text},
        {"string", Variant(std::string("17")), Variant::Kind::Text},
        {"empty string is text", Variant(std::string()), Variant::Kind::Text},
        {"double", Variant(6543210.5), Variant::Kind::Double},
        {"integer", Variant(int32_t{17}), Variant::Kind::Int32},
        {"boolean", Variant::fromBool(false), Variant::Kind::Bool},
        {"object", Variant(object), Variant::Kind::Object},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.value.kind(), r.kind);
        // The empty string row matters here: its kind is Text, so isEmpty() must be false although
        // it holds no characters.
        EXPECT_EQ(r.value.isEmpty(), r.kind == Variant::Kind::Empty);
    }
}

TEST(Variant, BooleanTrueIsMinusOne)
{
    static_assert(sizeof(VariantBool) == 2);
    // A VariantBool is 16 bits wide and true has all of them set, which reads as -1 when signed.
    // Code comparing toBool() with 1 would miss it.
    EXPECT_EQ(Variant::fromBool(true).toBool(), -1);
    EXPECT_EQ(Variant::fromBool(false).toBool(), 0);
    EXPECT_EQ(Variant::fromVariantBool(VARIANT_TRUE), Variant::fromBool(true));
}

TEST(Variant, AccessorsGiveTheValueOrATypeMismatch)
{
    // The enumerators are indexes into the access array below, so both lists must keep the same
    // order.
    enum Access { AsText, AsDouble, AsInt32, AsBool, AsObject };
    // Each accessor's result becomes a string so that one expected column serves all kinds.
    // std::to_string prints six decimals for a double, hence "1.500000" for 1.5.
    const std::function<std::string(const Variant&)> access[] = {
        [](const Variant& v) { return v.text(); },
        [](const Variant& v) { return std::to_string(v.toDouble()); },
        [](const Variant& v) { return std::to_string(v.toInt32()); },
        [](const Variant& v) { return std::to_string(v.toBool()); },
        [](const Variant& v) { return v.object() ? std::string("object") : std::string("null"); },
    };
    bool deleted = false;
    const ComPtr<IUnknown> object(new Thing(deleted));
    struct Row {
        const char* name;
        Variant value;
        Access access;
        const char* expected; // nullptr: a type mismatch
    };
    // The one conversion accepted between kinds is integer to double. The reverse is refused even
    // for the whole number 1.0, and the text "1.5" isn't parsed as a number.
    const Row rows[] = {
        {"text as text", Variant("abc"), AsText, "abc"},
        {"double as double", Variant(1.5), AsDouble, "1.500000"},
        {"integer as double", Variant(int32_t{3}), AsDouble, "3.000000"},
        {"integer as integer", Variant(int32_t{-4}), AsInt32, "-4"},
        {"boolean as boolean", Variant::fromBool(true), AsBool, "-1"},
        {"object as object", Variant(object), AsObject, "object"},
        {"text as double", Variant("1.5"), AsDouble, nullptr},
        {"double as integer", Variant(1.0), AsInt32, nullptr},
        {"double as text", Variant(1.0), AsText, nullptr},
        {"boolean as integer", Variant::fromBool(true), AsInt32, nullptr},
        {"empty as text", Variant(), AsText, nullptr},
        {"empty as double", Variant(), AsDouble, nullptr},
        {"text as object", Variant("x"), AsObject, nullptr},
        {"object as boolean", Variant(object), AsBool, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.expected) {
            EXPECT_EQ(access[r.access](r.value), r.expected);
            continue;
        }
        try {
            access[r.access](r.value);
            // Reached only when the accessor returned normally, so a missing exception can't pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const OleError& e) {
            EXPECT_EQ(e.status(), DISP_E_TYPEMISMATCH);
            EXPECT_NE(e.description().find(r.value.debugString()), std::string::npos)
                << "the message names the value: " << e.description();
        }
    }
}

TEST(Variant, EqualityNeedsTheSameKindAndValue)
{
    struct Row {
        const char* name;
        Variant a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same text", Variant("a"), Variant(std::string("a")), true},
        {"other text", Variant("a"), Variant("b"), false},
        {"double and integer of one value", Variant(1.0), Variant(int32_t{1}), false},
        {"empty and empty text", Variant(), Variant(""), false},
        {"boolean false and integer zero", Variant::fromBool(false), Variant(int32_t{0}), false},
        {"same double", Variant(0.5), Variant(0.5), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.a == r.b, r.equal);
    }
}

// Out of line: GCC 12 warns falsely about the text alternative when it sees
// the variant built and copied in one function.
[[gnu::noinline]] Variant holding(IUnknown* object)
{
    // The temporary ComPtr gives up its reference on return, leaving the Variant as the sole
    // holder; the caller expects a count of exactly 1.
    return Variant(ComPtr<IUnknown>(object));
}

TEST(Variant, ObjectValueHoldsAReference)
{
    bool deleted = false;
    // This raw pointer owns no reference. It dangles once the variant is overwritten below, so
    // from there on only the flag may be checked.
    Thing* thing = new Thing(deleted);
    {
        Variant v = holding(thing);
        EXPECT_EQ(thing->RefCount(), 1u);
        {
            const Variant copy = v;
            EXPECT_EQ(thing->RefCount(), 2u);
            EXPECT_EQ(copy.object().get(), thing);
        }
        EXPECT_EQ(thing->RefCount(), 1u);
        const Variant number(2.0);
        v = number;
        EXPECT_TRUE(deleted) << "overwriting the variant releases its object";
    }
}

TEST(OleError, CarriesItsErrorInformation)
{
    try {
        throw OleError("Слой не найден", E_INVALIDARG, "Korvel.AX_Object", 42,
                       "{00000000-0000-0000-0000-000000000000}");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Слой не найден");
        // The exception is caught by reference to its base class, which keeps the whole object;
        // the cast can then recover the extra fields.
        const auto* ole = dynamic_cast<const OleError*>(&e);
        ASSERT_NE(ole, nullptr);
        EXPECT_EQ(ole->status(), E_INVALIDARG);
        EXPECT_EQ(ole->source(), "Korvel.AX_Object");
        EXPECT_EQ(ole->description(), "Слой не найден");
        EXPECT_EQ(ole->helpContext(), 42u);
        EXPECT_EQ(ole->iid(), "{00000000-0000-0000-0000-000000000000}");
    }
    // With a message alone, the status defaults to E_FAIL and the source stays empty.
    const OleError plain("failed");
    EXPECT_EQ(plain.status(), E_FAIL);
    EXPECT_LT(plain.status(), 0) << "a failing status has the severity bit";
    EXPECT_TRUE(plain.source().empty());
}

} // namespace
} // namespace korvel
