/*
 * Checked access to a Variant's value: an accessor returns an alternative it accepts or ends in
 * mismatch(), whose exception quotes the value through debugString().
 */
#include "Variant.h"

#include "OleError.h"

#include <cstdio>

namespace korvel {

namespace {
[[noreturn]] void mismatch(const char* wanted, const Variant& v)
{
    throw OleError(std::string("Type mismatch: ") + wanted + " expected, got " + v.debugString(),
                   DISP_E_TYPEMISMATCH);
}
} // namespace

const std::string& Variant::text() const
{
    if (auto* s = std::get_if<std::string>(&v_))
        return *s;
    mismatch("text", *this);
}

double Variant::toDouble() const
{
    if (auto* d = std::get_if<double>(&v_))
        return *d;
    // An integer widens to double without loss; toInt32() does no reverse conversion, so a Variant
    // holding 2.0 throws there.
    if (auto* i = std::get_if<int32_t>(&v_))
        return *i;
    mismatch("number", *this);
}

int32_t Variant::toInt32() const
{
    if (auto* i = std::get_if<int32_t>(&v_))
        return *i;
    mismatch("integer", *this);
}

VariantBool Variant::toBool() const
{
    if (auto* b = std::get_if<BoolValue>(&v_))
        return b->value;
    mismatch("boolean", *this);
}

const ComPtr<IUnknown>& Variant::object() const
{
    if (auto* o = std::get_if<ComPtr<IUnknown>>(&v_))
        return *o;
    mismatch("object", *this);
}

bool Variant::operator==(const Variant& o) const
{
    // The kinds must match first, so integer 1 differs from double 1.0; objects compare by
    // pointer.
    return v_ == o.v_;
}

std::string Variant::debugString() const
{
    // kind() is the index in v_, so Kind must keep the order of the alternatives there.
    switch (kind()) {
    case Kind::Empty:
        return "<empty>";
    case Kind::Text:
        return "'" + std::get<std::string>(v_) + "'";
    case Kind::Double: {
        char buf[32];
        // 17 significant digits keep different doubles distinct: 0.1 gives 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v_));
        return buf;
    }
    case Kind::Int32:
        return std::to_string(std::get<int32_t>(v_)) + "i";
    case Kind::Bool:
        return std::get<BoolValue>(v_).value ? "true" : "false";
    case Kind::Object:
        return std::get<ComPtr<IUnknown>>(v_) ? "<object>" : "<null object>";
    }
    return "?";
}

} // namespace korvel
