// Helpers for the value tests: build values, capture raised errors.
#pragma once
#include <string>
#include <vector>

#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"

namespace vt {

// Records every raised message; the raise returns, as with errors
// suppressed, so the caller's fallback result can be checked.
class ErrorCapture {
public:
    ErrorCapture()
    {
        Log().clear();
        m_prev = Error_GetReportHandler();
        Error_SetReportHandler([](const char* m) { Log().push_back(m); });
    }
    ~ErrorCapture() { Error_SetReportHandler(m_prev); }
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    std::string Last() const { return Log().empty() ? std::string() : Log().back(); }
    size_t Count() const { return Log().size(); }
    void Clear() { Log().clear(); }

private:
    ErrorReportHandler m_prev;
};

// An owning value that frees itself.
struct Val {
    RValue v;
    Val() { RValue_InitUndefined(&v); }
    Val(const Val&) = delete;
    Val& operator=(const Val&) = delete;
    ~Val() { RValue_Free(&v); }
    RValue* operator->() { return &v; }
    RValue* operator&() { return &v; }
};

inline RValue Num(double d) { RValue v; RValue_InitReal(&v, d); return v; }
inline RValue Bool(bool b) { RValue v; RValue_InitBool(&v, b); return v; }
inline RValue I32(int32_t i) { RValue v; RValue_InitInt32(&v, i); return v; }
inline RValue I64(int64_t i) { RValue v; RValue_InitInt64(&v, i); return v; }
inline RValue Ref(int32_t type, int32_t index) { RValue v; RValue_InitRef(&v, type, index); return v; }
inline RValue Undef() { RValue v; RValue_InitUndefined(&v); return v; }
inline RValue Unset() { RValue v; RValue_InitUnset(&v); return v; }
inline RValue Null() { RValue v; v.v64 = 0; v.flags = 0; v.kind = VALUE_NULL; return v; }
inline RValue Ptr(void* p) { RValue v; RValue_InitPtr(&v, p); return v; }
inline RValue Kind(uint32_t kind) { RValue v; v.v64 = 0; v.flags = 0; v.kind = kind; return v; }
// A new string value (owning: free it).
inline RValue Str(const char* s) { RValue v; RValue_InitUndefined(&v); RValue_SetString(&v, s); return v; }

// A list of argument values freed together.
struct Args {
    std::vector<RValue> a;
    Args() = default;
    Args(std::initializer_list<RValue> l) : a(l) {}
    ~Args() { for (RValue& v : a) RValue_Free(&v); }
    RValue* data() { return a.data(); }
};

// Runs fn as the body of a builtin named name (so argument errors name it).
template <typename F>
void AsBuiltin(const char* name, F fn)
{
    static RFunction entry;
    entry = RFunction{name, nullptr, -1};
    RFunction* saved = g_CurrentBuiltin;
    g_CurrentBuiltin = &entry;
    fn();
    g_CurrentBuiltin = saved;
}

}  // namespace vt
