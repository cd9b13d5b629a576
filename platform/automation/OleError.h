#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvel {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

// The one exception type of a failing automation or host operation. what()
// is the description, which is what an error box shows.
class OleError : public std::runtime_error {
public:
    explicit OleError(const std::string& description, HRESULT status = E_FAIL,
                      std::string source = {}, uint32_t helpContext = 0,
                      std::string iid = {})
        : std::runtime_error(description), status_(status), source_(std::move(source)),
          helpContext_(helpContext), iid_(std::move(iid))
    {
    }

    HRESULT status() const { return status_; }
    const std::string& source() const { return source_; }
    std::string description() const { return what(); }
    uint32_t helpContext() const { return helpContext_; }
    // The interface whose method set the error information; empty if none.
    const std::string& iid() const { return iid_; }

private:
    HRESULT status_;
    std::string source_;
    uint32_t helpContext_;
    std::string iid_;
};

inline bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);

// The error information a failing method leaves for its caller on this
// thread: the interface, the source (a ProgID), the description and the help
// context.
struct ErrorInfo {
    std::string iid;
    std::string source;
    std::string description;
    uint32_t helpContext = 0;
};

namespace detail {
inline std::optional<ErrorInfo>& threadErrorInfo()
{
    thread_local std::optional<ErrorInfo> info;
    return info;
}
} // namespace detail

inline void SetErrorInfo(ErrorInfo info) { detail::threadErrorInfo() = std::move(info); }
inline void ClearErrorInfo() { detail::threadErrorInfo().reset(); }
// Takes the thread's error information (it is cleared); empty if none is set.
inline std::optional<ErrorInfo> GetErrorInfo()
{
    auto info = std::move(detail::threadErrorInfo());
    detail::threadErrorInfo().reset();
    return info;
}

// The exception for a failed status with the thread's error information.
inline OleError OleErrorFromStatus(HRESULT status)
{
    if (auto info = GetErrorInfo())
        return OleError(info->description, status, info->source, info->helpContext, info->iid);
    return OleError("The operation failed", status);
}

} // namespace korvel
