#pragma once

// The add-in's own type library "Korvel": its identifiers and the interface
// of AX_Object. The library itself is Korvel.xml (an annotated D-Bus
// introspection document), compiled into korvel as a resource.

#include "OleError.h"
#include "Unknown.h"
#include "Varko_TLB.h"

namespace korvel {

inline constexpr const char* LIBID_Korvel = "{E17DA0CC-A1A3-461F-96A5-BEAA62216514}";
inline constexpr const char* IID_IAX_Object = "{11113CB1-E4AA-41C4-850C-0DE612D3014D}";
inline constexpr const char* CLSID_AX_Object = "{CA517C66-9579-4634-B207-75ECEF35197B}";
inline constexpr int KorvelMajorVersion = 1;
inline constexpr int KorvelMinorVersion = 0;

// Where the type library lives inside the executable.
inline constexpr const char* KorvelTypeLibraryResource = ":/typelib/Korvel.xml";

// Dispatch interface for AX_Object Object. Each method answers a status and,
// when it fails, leaves the error information (GetErrorInfo) for the caller.
struct IAX_Object : IUnknown {
    virtual HRESULT Start(const ComPtr<IVarkoApplication>& theVarkoApp) = 0;  // DISPID 1
    virtual HRESULT Stop() = 0;                                                // DISPID 2
    virtual HRESULT Example() = 0;                                             // DISPID 3
};

} // namespace korvel
