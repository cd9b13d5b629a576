#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace korvel {

// The counted-object contract every automation object keeps: a local object
// deletes itself on its last Release, a proxy releases its remote object.
class IUnknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Reference counting for a local implementation of one or more interfaces.
// A new object starts at zero; the first ComPtr that takes it makes it one.
template <class... Interfaces>
class Counted : public Interfaces... {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override
    {
        const uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t RefCount() const { return refs_; }

protected:
    ~Counted() override = default;

private:
    std::atomic<uint32_t> refs_{0};
};

// Owning pointer to a counted object: takes a reference on assignment and
// releases the one it held.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o)
    {
        ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        ComPtr(std::move(o)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    void reset()
    {
        if (T* old = std::exchange(p_, nullptr))
            old->Release();
    }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const ComPtr& o) const { return p_ == o.p_; }

    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* p)
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }

private:
    T* p_ = nullptr;
};

// Cast between interfaces of one object (the in-process QueryInterface).
template <class To, class From>
ComPtr<To> query(const ComPtr<From>& from)
{
    return ComPtr<To>(dynamic_cast<To*>(from.get()));
}

} // namespace korvel
