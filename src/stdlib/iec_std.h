// Four standard functions in the calling form of generated code, used by the
// blocks of std_fbs.def. They have internal linkage (static): each
// translation unit that includes this header gets its own private copy, so
// none of them is ever exported.
//
// Calling form: EN, ENO (may be null), count, first operand, further
// operands. The operands travel as a parameter pack; a count larger than
// the operands passed is bounded by what was passed.
#pragma once

#include "iec.h"

namespace iec_std_detail {
template <typename T, typename... R>
struct Ops {
    T v[1 + sizeof...(R)];
    unsigned n;
};

template <typename T, typename... R>
inline Ops<T, R...> pack(IEC_UINT count, T first, R... rest) {
    Ops<T, R...> o{{first, static_cast<T>(rest)...}, 0};
    o.n = count < 1 ? 1u : count;
    if (o.n > 1 + sizeof...(R)) o.n = 1 + sizeof...(R);
    return o;
}

inline bool enable(IEC_BOOL en, IEC_BOOL *eno) {
    if (eno) *eno = en ? 1 : 0;
    return en != 0;
}
}  // namespace iec_std_detail

template <typename... R>
static inline IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME first, R... rest) {
    if (!iec_std_detail::enable(EN, ENO)) return 0;
    if (count <= 1) return 1;
    auto o = iec_std_detail::pack<IEC_TIME>(count, first, rest...);
    for (unsigned i = 0; i + 1 < o.n; ++i) {
        const IEC_TIME &a = o.v[i];
        const IEC_TIME &b = o.v[i + 1];
        int32_t d = a.tv_sec != b.tv_sec ? wrap_sub32(a.tv_sec, b.tv_sec) : wrap_sub32(a.tv_nsec, b.tv_nsec);
        if (d > 0) return 0;
    }
    return 1;
}

template <typename... R>
static inline IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, R... rest) {
    if (!iec_std_detail::enable(EN, ENO)) return 0;
    auto o = iec_std_detail::pack<IEC_UINT>(count, first, rest...);
    uint32_t sum = 0;
    for (unsigned i = 0; i < o.n; ++i) sum += o.v[i];
    return static_cast<IEC_UINT>(sum & 0xFFFFu);
}

template <typename... R>
static inline IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, R... rest) {
    if (!iec_std_detail::enable(EN, ENO)) return 0;
    if (count <= 1) return 1;
    auto o = iec_std_detail::pack<IEC_UINT>(count, first, rest...);
    for (unsigned i = 1; i < o.n; ++i)
        if (o.v[i] != o.v[0]) return 0;
    return 1;
}

template <typename... R>
static inline IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL first, R... rest) {
    if (!iec_std_detail::enable(EN, ENO)) return 0;
    auto o = iec_std_detail::pack<IEC_BOOL>(count, first, rest...);
    IEC_BOOL result = o.v[0];
    for (unsigned i = 1; i < o.n && result; ++i) result = o.v[i] ? 1 : 0;
    return result;
}
