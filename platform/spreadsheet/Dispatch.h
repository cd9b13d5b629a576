#pragma once

#include "OleError.h"
#include "Unknown.h"
#include "Variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// How a member is invoked. A caller that cannot tell a method from a property
// read (a late-bound `obj.Name`) passes both, as dispatch callers do.
enum class InvokeKind : uint16_t {
    Method = 1,
    PropertyGet = 2,
    PropertyPut = 4,
};

constexpr InvokeKind operator|(InvokeKind a, InvokeKind b)
{
    return static_cast<InvokeKind>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

constexpr bool includes(InvokeKind kinds, InvokeKind one)
{
    return (static_cast<uint16_t>(kinds) & static_cast<uint16_t>(one)) != 0;
}

// Statuses of failing dispatch calls, as the automation platform reports them.
struct DispatchStatus {
    static constexpr HRESULT MemberNotFound = static_cast<HRESULT>(0x80020003u);
    static constexpr HRESULT UnknownName = static_cast<HRESULT>(0x80020006u);
    static constexpr HRESULT BadParamCount = static_cast<HRESULT>(0x8002000Eu);
    static constexpr HRESULT InvalidClassString = static_cast<HRESULT>(0x800401F3u);
};

// An object called by member name. Arguments come in their natural order: for
// a property put the value is the last one.
class IDispatchObject : public IUnknown {
public:
    virtual Variant Invoke(const std::string& member, InvokeKind kind, std::vector<Variant> args) = 0;
};

// Creates the automation object registered under `progId` (letter case does
// not matter). Only "Excel.Application" is known; anything else throws
// OleError with DispatchStatus::InvalidClassString naming the identifier.
ComPtr<IDispatchObject> CreateOleObject(const std::string& progId);

// The dispatch object a call returned; throws OleError (type mismatch) for any
// other value.
ComPtr<IDispatchObject> DispatchOf(const Variant& value);

} // namespace korvel
