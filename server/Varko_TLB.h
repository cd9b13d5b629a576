#pragma once

// The host GIS's interfaces as the add-in calls them. In korvel they are proxies
// over D-Bus; in varko and in tests they are the host model itself. Every
// operation returns its result or throws OleError with the host's description.

#include "OleError.h"
#include "Unknown.h"
#include "Variant.h"

#include <cstdint>
#include <string>

namespace korvel {

inline constexpr const char* LIBID_Varko = "{DD5C1112-592F-11D3-9619-000021C6D845}";
inline constexpr const char* IID_IVarkoApplication = "{8D1AFC63-603C-11D3-9632-000021C6D845}";
inline constexpr const char* IID_IVarkoMapObject = "{87B87C53-9BFA-11D3-968D-000021C6D845}";
inline constexpr const char* IID_IVarkoContourPart = "{87B87C5D-9BFA-11D3-968D-000021C6D845}";

// Text is Unicode held as UTF-8; counts and indices are 32-bit; booleans are
// 16-bit with true = -1; numbers are doubles in the host's map units.
using WideString = std::string;

struct IVarkoSelection;
struct IVarkoDb;
struct IVarkoMapObjects;
struct IVarkoMapObject;
struct IVarkoIdList;
struct IVarkoShapes;
struct IVarkoShape;
struct IVarkoStyle;
struct IVarkoContour;
struct IVarkoContourPart;
struct IVarkoSemData;

struct IVarkoApplication : IUnknown {
    virtual ComPtr<IVarkoSelection> Selection() = 0;
    virtual ComPtr<IVarkoDb> ActiveDb() = 0;
};

struct IVarkoSelection : IUnknown {
    virtual int32_t Count() = 0;
    virtual WideString Ids(int32_t i) = 0;
};

struct IVarkoDb : IUnknown {
    virtual ComPtr<IVarkoMapObjects> MapObjects() = 0;
};

struct IVarkoMapObjects : IUnknown {
    virtual ComPtr<IVarkoMapObject> GetObject(const WideString& id) = 0;
    virtual ComPtr<IVarkoMapObject> AddObject(const WideString& layerId) = 0;
    virtual void UpdateChanges() = 0;
};

struct IVarkoMapObject : IUnknown {
    virtual double X1() = 0;
    virtual double Y1() = 0;
    virtual double X2() = 0;
    virtual double Y2() = 0;
    virtual ComPtr<IVarkoShapes> Shapes() = 0;
    virtual ComPtr<IVarkoSemData> SemData() = 0;
    virtual ComPtr<IVarkoIdList> LinkedObjects() = 0;
};

struct IVarkoIdList : IUnknown {
    virtual int32_t Count() = 0;
    virtual WideString Id(int32_t i) = 0;
};

struct IVarkoShapes : IUnknown {
    virtual int32_t Count() = 0;
    virtual ComPtr<IVarkoShape> Item(int32_t i) = 0;
    virtual ComPtr<IVarkoShape> Insert(int32_t index, const WideString& styleId) = 0;
};

struct IVarkoShape : IUnknown {
    virtual ComPtr<IVarkoContour> Contour() = 0;
    virtual ComPtr<IVarkoStyle> Style() = 0;
    virtual VariantBool HasContour() = 0;
};

struct IVarkoStyle : IUnknown {
    virtual WideString Name() = 0;
};

struct IVarkoContour : IUnknown {
    virtual int32_t Count() = 0;
    virtual ComPtr<IVarkoContourPart> Item(int32_t i) = 0;
    virtual ComPtr<IVarkoContourPart> Insert(int32_t index) = 0;
};

struct IVarkoContourPart : IUnknown {
    virtual int32_t VertexCount() = 0;
    virtual void GetVertex(int32_t i, double& x, double& y, double& convexity) = 0;
    virtual void InsertVertex(int32_t index, double x, double y, double convexity) = 0;
    virtual VariantBool Closed() = 0;
    virtual void SetClosed(VariantBool closed) = 0;
    virtual double Area() = 0;
    virtual double Perimeter() = 0;
};

struct IVarkoSemData : IUnknown {
    virtual WideString GetText(const WideString& table, const WideString& field, int32_t row) = 0;
    virtual void SetValue(const WideString& table, const WideString& field, const Variant& value,
                          int32_t row) = 0;
};

} // namespace korvel
