#pragma once

// TAX_Object, the implementation of AX_Object, and the creation of its class
// factory.

#include "Korvel_TLB.h"
#include "Remote.h"
#include "TypeLibrary.h"

#include <exception>
#include <functional>
#include <memory>

namespace korvel {

inline constexpr const char* AX_ObjectProgID = "Korvel.AX_Object";

class TAX_Object : public Counted<IAX_Object> {
public:
    TAX_Object();
    ~TAX_Object() override;

    HRESULT Start(const ComPtr<IVarkoApplication>& theVarkoApp) override;
    HRESULT Stop() override;
    HRESULT Example() override;

    const ComPtr<IVarkoApplication>& App() const { return FApp; }

private:
    ComPtr<IVarkoApplication> FApp;
};

// The error path of the three methods: the status to answer for the error
// being handled, with the thread's error information set for IAX_Object.
HRESULT HandleSafeCallException(std::exception_ptr error);

// The live AX_Object instances of the process.
int ObjectCount();
// Called (from the event loop) each time the count falls to zero.
void SetLastReleaseHandler(std::function<void()> handler);

// The class factory of TAX_Object: multiple use, the class name, the
// description and the ProgID taken from the type library, IAX_Object served
// with the library's methods. Throws OleError when the library does not
// describe what TAX_Object implements.
struct AX_ObjectFactory {
    std::string className;    // "AX_Object"
    std::string description;  // "AX_Object Object"
    std::string progId;       // "Korvel.AX_Object"
    std::string clsid;
    std::unique_ptr<ClassObject> classObject;
};
AX_ObjectFactory CreateAX_ObjectFactory(const TypeLibrary& library);

} // namespace korvel
