#pragma once

#include "Unknown.h"

#include <cstdint>
#include <string>
#include <variant>

namespace korvel {

using VariantBool = int16_t;
inline constexpr VariantBool VARIANT_TRUE = -1;
inline constexpr VariantBool VARIANT_FALSE = 0;

// An automation value. Text is Unicode, held as UTF-8.
class Variant {
public:
    enum class Kind { Empty, Text, Double, Int32, Bool, Object };

    Variant() = default;
    Variant(std::string text) : v_(std::move(text)) {}
    Variant(const char* text) : v_(std::string(text)) {}
    Variant(double d) : v_(d) {}
    Variant(int32_t i) : v_(i) {}
    Variant(ComPtr<IUnknown> object) : v_(std::move(object)) {}
    // A bool would silently become an integer; booleans go through fromBool.
    Variant(bool) = delete;

    static Variant fromBool(bool b) { Variant v; v.v_ = BoolValue{b ? VARIANT_TRUE : VARIANT_FALSE}; return v; }
    static Variant fromVariantBool(VariantBool b) { Variant v; v.v_ = BoolValue{b}; return v; }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isEmpty() const { return kind() == Kind::Empty; }

    // Each accessor throws OleError (type mismatch) for another kind.
    const std::string& text() const;
    double toDouble() const;
    int32_t toInt32() const;
    VariantBool toBool() const;
    const ComPtr<IUnknown>& object() const;

    bool operator==(const Variant& o) const;

    // A readable form for logs and test messages: 'text', 1.5, 7i, true, <object>, <empty>.
    std::string debugString() const;

private:
    struct BoolValue {
        VariantBool value;
        bool operator==(const BoolValue&) const = default;
    };
    std::variant<std::monostate, std::string, double, int32_t, BoolValue, ComPtr<IUnknown>> v_;
};

} // namespace korvel
