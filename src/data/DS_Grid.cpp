// ds_grid: cells, regions, disks, grid-to-grid copies, searches, shuffling,
// row sorting, save texts and the grid builtins. Coordinates from scripts are
// always checked: no handler reads or writes outside the grid, in release
// mode too (the unchecked accessors only skip the console message).
#include "data/DS_Grid.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Random.h"
#include "core/Support_Stream.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"

CDS_Grid::~CDS_Grid() { SetSize(0, 0); }

namespace {
// A large grid's cells are asked to lie on huge pages before they are first
// touched: a region sum walks the rows a strip of columns at a time, with
// ordinary pages a new page for every row of every strip, and the address
// translations of those walks weigh on the sum as much as its memory reads.
constexpr size_t kHugePage = size_t(2) << 20;
void NewCells(std::vector<RValue>& cells, size_t n) {
    if (n * sizeof(RValue) >= 2 * kHugePage && cells.capacity() < n) {
        std::vector<RValue>().swap(cells);
        cells.reserve(n);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(cells.data());
        const uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t to = (begin + n * sizeof(RValue)) & ~(kHugePage - 1);
        if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // only a hint
    }
    cells.assign(n, RValue{});
}

// Whether the cells of a width x height grid can be asked of the allocator
// at all. A count whose bytes no block can hold (two sizes near the int32
// limit, as a wrapped argument gives) would throw out of the vector and end
// the process; it is reported as the allocation failure it is (the script
// error "Memory allocation failed" in the runner), and the grid stays as it
// was.
bool CellsFit(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return true;
    const unsigned __int128 n = (unsigned __int128)(uint32_t)width * (uint32_t)height;
    if (n <= std::vector<RValue>().max_size()) return true;
    const unsigned __int128 bytes = n * sizeof(RValue);
    MemoryManager::ReportFailure(bytes > UINT64_MAX ? UINT64_MAX : (uint64_t)bytes);
    return false;
}
}  // namespace

void CDS_Grid::SetSize(int32_t width, int32_t height) {
    if (!CellsFit(width, height)) return;
    for (RValue& v : m_cells) RValue_Free(&v);
    m_cells.clear();
    // No cells and no size until the new cells are there: an allocation
    // that fails leaves an empty grid, never a size its cells do not have.
    m_rowReal.clear();
    m_width = m_height = 0;
    if (width > 0 && height > 0) NewCells(m_cells, (size_t)width * (size_t)height);
    // Marks are kept per row of cells: a grid without cells has none, so a
    // width of 0 costs nothing whatever height it claims.
    m_rowReal.assign(m_cells.empty() ? 0 : (size_t)height, m_markEpoch);  // zeroed cells are the real 0
    m_width = width;
    m_height = height;
}

void CDS_Grid::Resize(int32_t width, int32_t height) {
    if (!CellsFit(width, height)) return;
    std::vector<RValue> cells;
    if (width > 0 && height > 0) NewCells(cells, (size_t)width * (size_t)height);
    if (!m_cells.empty())
        for (int32_t y = 0; y < std::min(height, m_height); ++y)
            for (int32_t x = 0; x < std::min(width, m_width); ++x)
                RValue_Copy(&cells[(size_t)y * (size_t)width + (size_t)x], std::as_const(*this).Cell(x, y));
    for (RValue& v : m_cells) RValue_Free(&v);
    m_cells.swap(cells);
    // Kept rows keep their mark (the cells added beside them are real 0s).
    m_rowReal.resize(m_cells.empty() ? 0 : (size_t)height, m_markEpoch);
    m_width = width;
    m_height = height;
}

void CDS_Grid::Copy(const CDS_Grid* source) {
    if (source == this) return;
    SetSize(source->m_width, source->m_height);
    for (size_t i = 0; i < m_cells.size(); ++i) RValue_Copy(&m_cells[i], &source->m_cells[i]);
    if (!m_cells.empty())
        for (int32_t y = 0; y < m_height; ++y)
            if (!source->RowReal(y)) m_rowReal[(size_t)y] = 0;
}

char* CDS_Grid::WriteToString() const {
    CStream s;
    s.WriteInteger(603);
    s.WriteInteger(m_width);
    s.WriteInteger(m_height);
    if (!m_cells.empty())
        for (int32_t x = 0; x < m_width; ++x)
            for (int32_t y = 0; y < m_height; ++y) WriteValue(&s, &m_cells[(size_t)y * (size_t)m_width + (size_t)x]);
    return s.ToHexString();
}

bool CDS_Grid::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 601, &tag)) return false;
    const int32_t w = s.ReadInteger(), h = s.ReadInteger();
    if (w < 0 || h < 0 || !DS_CountFits(&s, (int64_t)w * h)) return false;
    SetSize(w, h);
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    if (!m_cells.empty())
        for (int32_t x = 0; x < w; ++x)
            for (int32_t y = 0; y < h; ++y) {
                ReadValue(Cell(x, y), &s, layout);
                DS_NoteStored(Cell(x, y));
            }
    return true;
}

void DS_DeleteGrid(CDS_Grid* g) { delete g; }

namespace {
bool g_GridChecks = true;

#define GRID_OR_RETURN(g)                                             \
    DSLockGuard lock;                                                 \
    auto* g = static_cast<CDS_Grid*>(DS_ArgHandle(args, 0, kDSGrid)); \
    if (!g) return

int32_t GridIndex(const RValue* args) {
    RValue plain = args[0];
    plain.kind &= KIND_MASK;
    return plain.kind == VALUE_REF ? RValue_RefIndex(&plain) : RValue_ToInt32(&plain);
}

struct Rect {
    int32_t x0, y0, x1, y1;
    bool Empty() const { return x0 > x1 || y0 > y1; }
};
Rect RegionOf(const CDS_Grid* g, RValue* args, int32_t first) {
    const int32_t x1 = Arg_GetInt32(args, first), y1 = Arg_GetInt32(args, first + 1);
    const int32_t x2 = Arg_GetInt32(args, first + 2), y2 = Arg_GetInt32(args, first + 3);
    Rect r{std::max(std::min(x1, x2), 0), std::max(std::min(y1, y2), 0), std::min(std::max(x1, x2), g->Width() - 1),
           std::min(std::max(y1, y2), g->Height() - 1)};
    if (g->Width() <= 0 || g->Height() <= 0) r.x1 = -1;
    return r;
}

// Visits the cells of a region, columns outer. Through a writable grid the
// region's rows lose their plain-real mark.
template <typename G, typename F>
void ForRegion(G* g, const Rect& r, F f) {
    if (r.Empty()) return;
    if constexpr (!std::is_const_v<G>) g->ForgetRows(r.y0, r.y1);
    const size_t stride = (size_t)g->Width();
    for (int32_t x = r.x0; x <= r.x1; ++x) {
        auto* c = g->Cell(x, r.y0);
        for (int32_t y = r.y0; y <= r.y1; ++y, c += stride) f(x, y, c);
    }
}

// True when every cell of the region holds a plain real (kind word exactly
// real, no marks). Rows marked plain are not looked at; a row checked over
// its whole width is marked for the next time.
bool RegionAllReal(CDS_Grid* g, const Rect& r) {
    if (r.Empty()) return true;
    const size_t w = (size_t)(r.x1 - r.x0 + 1);
    const bool wholeRows = r.x0 == 0 && r.x1 == g->Width() - 1;
    for (int32_t y = r.y0; y <= r.y1; ++y) {
        if (g->RowReal(y)) continue;
        const RValue* c = std::as_const(*g).Cell(r.x0, y);
        uint32_t other = 0;
        for (size_t i = 0; i < w; ++i) other |= c[i].kind ^ (uint32_t)VALUE_REAL;
        if (other) return false;
        if (wholeRows) g->MarkRowReal(y);
    }
    return true;
}

// The widest vectors the region paths may use (see DS_Grid_LimitVectors).
int s_vectorLimit = 512;

// Whether the processor has 512-bit vectors (the plain-real region paths).
bool HaveVectors512() {
    static const bool have = __builtin_cpu_supports("avx512f");
    return have && s_vectorLimit >= 512;
}

// Adds given to (or multiplies by it) n plain real cells, four to a vector:
// the value lanes combined, the flags and kind lanes cleared (plain real is
// kind 0), as the 16-byte loop of RegionOp does it.
__attribute__((target("avx512f"))) void CombinePlainRow512(RValue* row, size_t n, double given, bool add) {
    static_assert(VALUE_REAL == 0 && sizeof(RValue) == 16 && offsetof(RValue, val) == 0);
    const __m512d operand = _mm512_set1_pd(given);
    constexpr __mmask8 kValueLanes = 0x55;
    double* c = &row->val;
    size_t i = 0;
    if (add)
        for (; i + 4 <= n; i += 4, c += 8)
            _mm512_storeu_pd(c, _mm512_maskz_add_pd(kValueLanes, _mm512_loadu_pd(c), operand));
    else
        for (; i + 4 <= n; i += 4, c += 8)
            _mm512_storeu_pd(c, _mm512_maskz_mul_pd(kValueLanes, _mm512_loadu_pd(c), operand));
    if (i < n) {  // the last one to three cells
        const __mmask8 lanes = (__mmask8)((1u << (2 * (n - i))) - 1);
        const __m512d v = _mm512_maskz_loadu_pd(lanes, c);
        _mm512_mask_storeu_pd(c, lanes,
                              add ? _mm512_maskz_add_pd(kValueLanes, v, operand) : _mm512_maskz_mul_pd(kValueLanes, v, operand));
    }
}

// CombinePlainRow512 with 256-bit vectors, two cells to a vector.
__attribute__((target("avx2"))) void CombinePlainRow256(RValue* row, size_t n, double given, bool add) {
    static_assert(VALUE_REAL == 0 && sizeof(RValue) == 16 && offsetof(RValue, val) == 0);
    const __m256d keepValue = _mm256_castsi256_pd(_mm256_set_epi64x(0, -1, 0, -1));
    const __m256d operand = add ? _mm256_set_pd(0.0, given, 0.0, given) : _mm256_set_pd(1.0, given, 1.0, given);
    double* c = &row->val;
    size_t i = 0;
    if (add)
        for (; i + 2 <= n; i += 2, c += 4)
            _mm256_storeu_pd(c, _mm256_and_pd(_mm256_add_pd(_mm256_loadu_pd(c), operand), keepValue));
    else
        for (; i + 2 <= n; i += 2, c += 4)
            _mm256_storeu_pd(c, _mm256_and_pd(_mm256_mul_pd(_mm256_loadu_pd(c), operand), keepValue));
    if (i < n) {  // the last cell
        const __m128d v = _mm_loadu_pd(c);
        _mm_storeu_pd(c, _mm_and_pd(add ? _mm_add_pd(v, _mm256_castpd256_pd128(operand))
                                        : _mm_mul_pd(v, _mm256_castpd256_pd128(operand)),
                                    _mm256_castpd256_pd128(keepValue)));
    }
}

// True when the cell adds its val as it stands (reals and bools).
inline bool PlainNumber(const RValue* c) {
    const uint32_t k = c->Kind();
    return k == VALUE_REAL || k == VALUE_BOOL;
}

// Rows of a strip lie a whole grid row apart, further than the hardware
// follows a stream, so the row kRowsAhead further down is fetched early
// (past the grid's end the hint fetches nothing of use, and harms nothing).
constexpr size_t kRowsAhead = 16;
inline void FetchRowAhead(const RValue* row, size_t stride, size_t n) {
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(row) + kRowsAhead * stride * sizeof(RValue);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + (n - 1) * sizeof(RValue)));
}

// Copies a strip's rows (n cells each, stride apart) into out, column after
// column; false when a cell is not a plain number. Without check the rows
// are known plain and the kinds are not looked at.
template <bool check>
bool GatherStrip(const RValue* row, size_t stride, size_t h, size_t n, double* out) {
    bool ok = true;
    for (size_t j = 0; j < h; ++j, row += stride) {
        FetchRowAhead(row, stride, n);
        for (size_t i = 0; i < n; ++i) {
            if constexpr (check) ok &= PlainNumber(&row[i]);
            out[i * h + j] = row[i].val;
        }
    }
    return ok;
}

// The additions of one strip, in order, while the next strip is gathered:
// cur holds the strip column after column; the next strip's rows (n cells
// each, stride apart) are copied into next, again column after column.
// The running sum is one long chain of dependent additions, so the copying
// fits into its shadow. The next strip is never wider than the current one
// (only the last strip is narrower). Returns the sum; *plain tells whether
// every gathered cell was a plain number.
template <bool check>
__attribute__((noinline)) double SumWhileGathering(const double* cur, size_t curCount, double sum, const RValue* row,
                                                   size_t stride, size_t h, size_t n, double* next, bool* plain) {
    bool ok = true;
    size_t k = 0;
    for (size_t j = 0; j < h; ++j, row += stride) {
        FetchRowAhead(row, stride, n);
        for (size_t i = 0; i < n; ++i) {
            sum += cur[k++];
            if constexpr (check) ok &= PlainNumber(&row[i]);
            next[i * h + j] = row[i].val;
        }
    }
    for (; k < curCount; ++k) sum += cur[k];
    *plain = ok;
    return sum;
}

// Strips of two cache lines of cells per row: wider ones scatter the
// copies over more lines of the scratch block than they save.
constexpr size_t kStrip = 8;
constexpr size_t kMaxRows = 32768;  // scratch of 4 MB at most

// Known-plain strips where the processor has 512-bit vectors: a row of a
// strip (eight cells, two cache lines) is two loads whose value lanes one
// permute packs into a scratch line, a row per eight additions while the
// previous strip is summed, so the gathering hides in the shadow of the
// chain of additions, which reads the scratch column by column in the very
// order of the column walk. Cells past the region's right edge are masked
// off the loads, never read.
struct PlainStripGather512 {
    const RValue* first;
    size_t stride, h, w;

    __attribute__((target("avx512f"))) void Row(size_t x0, size_t j, double* out) const {
        const size_t n = std::min(kStrip, w - x0);
        const __mmask8 lo = n >= 4 ? 0xFF : (__mmask8)((1u << (2 * n)) - 1);
        const __mmask8 hi = n <= 4 ? 0 : (__mmask8)((1u << (2 * (n - 4))) - 1);
        const RValue* row = first + j * stride + x0;
        FetchRowAhead(row, stride, n);
        const __m512i valueLanes = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
        const __m512d a = _mm512_maskz_loadu_pd(lo, &row->val), b = _mm512_maskz_loadu_pd(hi, &row->val + 8);
        _mm512_storeu_pd(out + kStrip * j, _mm512_permutex2var_pd(a, valueLanes, b));
    }
};

__attribute__((target("avx512f"))) double SumPlainStrips512(const RValue* first, size_t stride, size_t h, size_t w,
                                                            double sum, double* cur, double* next) {
    static_assert(sizeof(RValue) == 16 && offsetof(RValue, val) == 0);
    const PlainStripGather512 gather{first, stride, h, w};
    for (size_t j = 0; j < h; ++j) gather.Row(0, j, cur);
    for (size_t x0 = 0; x0 < w; x0 += kStrip) {
        const size_t n = std::min(kStrip, w - x0), nx = x0 + kStrip;
        size_t gathered = nx < w ? 0 : h;  // rows of the next strip in next
        for (size_t i = 0; i < n; ++i) {
            const double* column = cur + i;
            size_t j = 0;
            for (; j + 8 <= h; j += 8) {
                for (size_t k = 0; k < 8; ++k) sum += column[kStrip * (j + k)];
                if (gathered < h) gather.Row(nx, gathered++, next);
            }
            for (; j < h; ++j) sum += column[kStrip * j];
        }
        for (; gathered < h; ++gathered) gather.Row(nx, gathered, next);
        std::swap(cur, next);
    }
    return sum;
}

// Whether the processor has 512-bit vectors with leading-zero counts (the
// exact region sum).
bool HaveVectors512Counts() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd");
    return have && s_vectorLimit >= 512;
}

// The sum of a known-plain region when the order of its additions cannot
// show: every cell a finite multiple of q, the largest power of two that
// divides them all, and the magnitudes' total below 2^53 q. Every partial
// sum, in whatever order it is formed, is then a multiple of q no larger
// than 2^53 q, so it is exact, and the rows can be summed as they lie, eight
// lanes at a time, to the very value the column walk gives. Grids of whole
// numbers (tile numbers, counts), the usual case, are so. False (nothing
// summed) when the region is not: the magnitudes are checked row by row, so
// a grid of fractions gives up after its first row.
struct ExactSum512 {
    __m512d sum, magnitude;
    // Per lane, the exponent of the lowest set bit of the nonzero cells seen.
    __m512i lowest;
    __mmask8 special;  // lanes that met an infinity or a NaN

    __attribute__((target("avx512f,avx512cd"))) void Start() {
        sum = magnitude = _mm512_setzero_pd();
        lowest = _mm512_set1_epi64(INT64_MAX);
        special = 0;
    }
    __attribute__((target("avx512f,avx512cd"))) void Take(__m512d v) {
        const __m512i zero = _mm512_setzero_si512(), exponentMask = _mm512_set1_epi64(0x7FF);
        const __m512i bits = _mm512_castpd_si512(v);
        const __m512i e = _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, bits, 52), exponentMask);
        special |= _mm512_cmpeq_epi64_mask(e, exponentMask);
        __m512i m = _mm512_and_si512(bits, _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL));
        m = _mm512_mask_or_epi64(m, _mm512_cmpneq_epi64_mask(e, zero), m, _mm512_set1_epi64(1LL << 52));
        // v = m * 2^(max(e, 1) - 1075); its lowest bit is m's lowest times that.
        const __m512i low = _mm512_and_si512(m, _mm512_sub_epi64(zero, m));
        const __m512i exp =
            _mm512_add_epi64(_mm512_sub_epi64(_mm512_maskz_max_epi64(0xFF, e, _mm512_set1_epi64(1)), _mm512_set1_epi64(1075)),
                             _mm512_sub_epi64(_mm512_set1_epi64(63), _mm512_lzcnt_epi64(low)));
        lowest = _mm512_mask_min_epi64(lowest, _mm512_cmpneq_epi64_mask(m, zero), lowest, exp);
        sum = _mm512_add_pd(sum, v);
        magnitude = _mm512_add_pd(magnitude, _mm512_abs_pd(v));
    }
    // The magnitudes' total as added (rounding is monotone: it stays below
    // the bound only when every addition was exact) against 2^53 q.
    __attribute__((target("avx512f,avx512cd"))) bool Exact() const {
        if (special) return false;
        alignas(64) int64_t low[8];
        _mm512_store_si512(low, lowest);
        const int64_t q = *std::min_element(low, low + 8);
        if (q == INT64_MAX) return true;  // only zeros so far
        return Total(magnitude) < std::ldexp(1.0, (int)std::min<int64_t>(53 + q, 1023));
    }
    // The lanes added up (in any order: for the sums these are exact).
    __attribute__((target("avx512f,avx512cd"))) static double Total(__m512d v) {
        alignas(64) double lane[8];
        _mm512_store_pd(lane, v);
        double t = 0;
        for (double d : lane) t += d;
        return t;
    }
};

// Rows not known plain have their kinds looked at on the way: a cell that
// is not a real or a bool gives the work back to the column walk, which
// converts it (or raises) as it always did.
template <bool check>
__attribute__((target("avx512f,avx512cd"))) bool SumExactRows512(const CDS_Grid* g, const Rect& r, double* out) {
    static_assert(sizeof(RValue) == 16 && offsetof(RValue, val) == 0 && offsetof(RValue, kind) == 12);
    static_assert(VALUE_REAL == 0);
    const size_t w = (size_t)(r.x1 - r.x0 + 1);
    const __m512i valueLanes = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i wordLanes = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);  // flags and kind
    const __m512i kindMask = _mm512_set1_epi64((int64_t)KIND_MASK << 32);
    const __m512i boolKind = _mm512_set1_epi64((int64_t)VALUE_BOOL << 32);
    ExactSum512 a;
    a.Start();
    auto plain = [&](__m512d lo, __m512d hi) __attribute__((target("avx512f,avx512cd"))) {
        if constexpr (!check) return true;
        const __m512i k = _mm512_and_si512(_mm512_castpd_si512(_mm512_permutex2var_pd(lo, wordLanes, hi)), kindMask);
        return (__mmask8)(_mm512_cmpeq_epi64_mask(k, _mm512_setzero_si512()) |
                          _mm512_cmpeq_epi64_mask(k, boolKind)) == 0xFF;
    };
    for (int32_t y = r.y0; y <= r.y1; ++y) {
        const double* c = &g->Cell(r.x0, y)->val;
        size_t i = 0;
        for (; i + 8 <= w; i += 8, c += 16) {
            const __m512d lo = _mm512_loadu_pd(c), hi = _mm512_loadu_pd(c + 8);
            if (!plain(lo, hi)) return false;
            a.Take(_mm512_permutex2var_pd(lo, valueLanes, hi));
        }
        if (i < w) {  // the last one to seven cells; the lanes past them hold a real +0
            const size_t n = w - i;
            const __mmask8 lm = n >= 4 ? 0xFF : (__mmask8)((1u << (2 * n)) - 1);
            const __mmask8 hm = n <= 4 ? 0 : (__mmask8)((1u << (2 * (n - 4))) - 1);
            const __m512d lo = _mm512_maskz_loadu_pd(lm, c), hi = _mm512_maskz_loadu_pd(hm, c + 8);
            if (!plain(lo, hi)) return false;
            a.Take(_mm512_permutex2var_pd(lo, valueLanes, hi));
        }
        if (!a.Exact()) return false;
    }
    *out = ExactSum512::Total(a.sum);
    return true;
}

// Whether the processor has 256-bit vectors of integers too (the exact
// region sum where 512-bit vectors are missing).
bool HaveVectors256() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have && s_vectorLimit >= 256;
}

// ExactSum512's test with 256-bit vectors. The lowest set bit of a cell is
// found as the cell's magnitude less that magnitude with the bit cleared
// (the two share an exponent, so the difference is exact); a power of two
// is its own lowest bit. Subnormal cells, infinities and NaNs give the work
// back to the column walk.
struct ExactSum256 {
    __m256d sum, magnitude;
    __m256d lowest;  // per lane, the least lowest-bit value of the nonzero cells seen
    bool special;

    __attribute__((target("avx2"))) void Start() {
        sum = magnitude = _mm256_setzero_pd();
        lowest = _mm256_set1_pd(HUGE_VAL);
        special = false;
    }
    __attribute__((target("avx2"))) void Take(__m256d v) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i exponentMask = _mm256_set1_epi64x(0x7FF0000000000000LL);
        const __m256i fractionMask = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
        const __m256i bits = _mm256_castpd_si256(v);
        const __m256i e = _mm256_and_si256(bits, exponentMask), f = _mm256_and_si256(bits, fractionMask);
        const __m256i fractionZero = _mm256_cmpeq_epi64(f, zero);
        const __m256i odd = _mm256_or_si256(_mm256_cmpeq_epi64(e, exponentMask),
                                            _mm256_andnot_si256(fractionZero, _mm256_cmpeq_epi64(e, zero)));
        special |= !_mm256_testz_si256(odd, odd);
        const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        const __m256i ai = _mm256_castpd_si256(a);
        const __m256d cleared = _mm256_castsi256_pd(_mm256_and_si256(ai, _mm256_sub_epi64(ai, _mm256_set1_epi64x(1))));
        __m256d low = _mm256_blendv_pd(_mm256_sub_pd(a, cleared), a, _mm256_castsi256_pd(fractionZero));
        low = _mm256_blendv_pd(low, _mm256_set1_pd(HUGE_VAL), _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ));
        lowest = _mm256_min_pd(lowest, low);
        sum = _mm256_add_pd(sum, v);
        magnitude = _mm256_add_pd(magnitude, a);
    }
    __attribute__((target("avx2"))) static double Total(__m256d v) {
        alignas(32) double lane[4];
        _mm256_store_pd(lane, v);
        return lane[0] + lane[1] + lane[2] + lane[3];
    }
    __attribute__((target("avx2"))) bool Exact() const {
        if (special) return false;
        alignas(32) double low[4];
        _mm256_store_pd(low, lowest);
        const double q = *std::min_element(low, low + 4);
        if (q == HUGE_VAL) return true;  // only zeros so far
        // (A bound past the largest double admits every finite total: the
        // multiples of q below it are fewer than 2^53.)
        return Total(magnitude) < std::ldexp(q, 53);
    }
};

// SumExactRows512 with 256-bit vectors: two cells a load, their value lanes
// interleaved (the order of exact additions cannot show).
template <bool check>
__attribute__((target("avx2"))) bool SumExactRows256(const CDS_Grid* g, const Rect& r, double* out) {
    static_assert(sizeof(RValue) == 16 && offsetof(RValue, val) == 0 && offsetof(RValue, kind) == 12);
    static_assert(VALUE_REAL == 0);
    const size_t w = (size_t)(r.x1 - r.x0 + 1);
    const __m256i kindMask = _mm256_set1_epi64x((int64_t)KIND_MASK << 32);
    const __m256i boolKind = _mm256_set1_epi64x((int64_t)VALUE_BOOL << 32);
    ExactSum256 a;
    a.Start();
    auto plain = [&](__m256d x, __m256d y) __attribute__((target("avx2"))) {
        if constexpr (!check) return true;
        const __m256i k = _mm256_and_si256(_mm256_castpd_si256(_mm256_unpackhi_pd(x, y)), kindMask);
        const __m256i ok = _mm256_or_si256(_mm256_cmpeq_epi64(k, _mm256_setzero_si256()), _mm256_cmpeq_epi64(k, boolKind));
        return _mm256_movemask_pd(_mm256_castsi256_pd(ok)) == 0xF;
    };
    for (int32_t y = r.y0; y <= r.y1; ++y) {
        const double* c = &g->Cell(r.x0, y)->val;
        size_t i = 0;
        for (; i + 4 <= w; i += 4, c += 8) {
            const __m256d x = _mm256_loadu_pd(c), z = _mm256_loadu_pd(c + 4);
            if (!plain(x, z)) return false;
            a.Take(_mm256_unpacklo_pd(x, z));
        }
        if (i < w) {  // the last one to three cells; the lanes past them hold a real +0
            alignas(32) double tail[8] = {};
            std::memcpy(tail, c, (w - i) * sizeof(RValue));
            const __m256d x = _mm256_load_pd(tail), z = _mm256_load_pd(tail + 4);
            if (!plain(x, z)) return false;
            a.Take(_mm256_unpacklo_pd(x, z));
        }
        if (!a.Exact()) return false;
    }
    *out = ExactSum256::Total(a.sum);
    return true;
}

// The exact sum of a region where the order of its additions cannot show,
// with the widest vectors the processor has; false (nothing summed) where
// it may show or the processor has neither.
bool SumExactRows(const CDS_Grid* g, const Rect& r, bool known, double* out) {
    if (HaveVectors512Counts()) return known ? SumExactRows512<false>(g, r, out) : SumExactRows512<true>(g, r, out);
    if (HaveVectors256()) return known ? SumExactRows256<false>(g, r, out) : SumExactRows256<true>(g, r, out);
    return false;
}

bool RowsKnownReal(const CDS_Grid* g, const Rect& r) {
    for (int32_t y = r.y0; y <= r.y1; ++y)
        if (!g->RowReal(y)) return false;
    return true;
}

// The sum of a region's cells, columns outer (the order of the additions
// decides the last bits). Walking a column of a wide grid touches a new
// page per cell, so strips of a few columns are gathered row by row into a
// column-ordered scratch block and summed from there in the very same
// order, the next strip gathered while the current one is summed. A strip
// holding anything but reals and bools is summed cell by cell, where the
// conversion raises as it always did. Where the order cannot show (see
// SumExactRows512) the rows are summed as they lie instead.
double RegionSum(const CDS_Grid* g, const Rect& r) {
    double sum = 0;
    if (r.Empty()) return sum;
    const size_t h = (size_t)(r.y1 - r.y0 + 1);
    const size_t stride = (size_t)g->Width();
    auto cellColumn = [g, &r, h, stride](int32_t x, double s) {
        const RValue* c = g->Cell(x, r.y0);
        for (size_t j = 0; j < h; ++j, c += stride) s += PlainNumber(c) ? c->val : Arg_GetReal(c, 0);
        return s;
    };
    // Rows all known plain: no kind needs looking at.
    const bool known = RowsKnownReal(g, r);
    if (SumExactRows(g, r, known, &sum)) return sum;
    if (stride < 2 * kStrip || h > kMaxRows) {  // narrow grid or very tall region: the column walk it is
        for (int32_t x = r.x0; x <= r.x1; ++x) sum = cellColumn(x, sum);
        return sum;
    }
    // The usual block is kept for the next sum; an unusually tall one is not.
    constexpr size_t kKeptScratch = 2 * kStrip * 4096;
    thread_local std::vector<double> kept;
    std::vector<double> tall;
    std::vector<double>& scratch = 2 * kStrip * h <= kKeptScratch ? kept : tall;
    if (scratch.size() < 2 * kStrip * h) scratch.resize(2 * kStrip * h);
    double* cur = scratch.data();
    double* next = cur + kStrip * h;
    auto stripWidth = [&r](int64_t x0) { return x0 > r.x1 ? 0 : std::min<size_t>(kStrip, (size_t)(r.x1 - x0 + 1)); };
    if (known && HaveVectors512())
        return SumPlainStrips512(g->Cell(r.x0, r.y0), stride, h, (size_t)(r.x1 - r.x0 + 1), sum, cur, next);
    auto gather = [&](int64_t x0, size_t n, double* out) {
        const RValue* row = g->Cell((int32_t)x0, r.y0);
        return known ? GatherStrip<false>(row, stride, h, n, out) : GatherStrip<true>(row, stride, h, n, out);
    };
    bool curPlain = gather(r.x0, stripWidth(r.x0), cur);
    for (int64_t x0 = r.x0; x0 <= r.x1; x0 += (int64_t)kStrip) {
        const size_t n = stripWidth(x0);
        const int64_t nx = x0 + (int64_t)kStrip;
        const size_t nn = stripWidth(nx);
        bool nextPlain = true;
        if (!curPlain) {
            for (size_t i = 0; i < n; ++i) sum = cellColumn((int32_t)(x0 + (int64_t)i), sum);
            if (nn) nextPlain = gather(nx, nn, next);
        } else if (nn) {
            const RValue* row = g->Cell((int32_t)nx, r.y0);
            sum = known ? SumWhileGathering<false>(cur, n * h, sum, row, stride, h, nn, next, &nextPlain)
                        : SumWhileGathering<true>(cur, n * h, sum, row, stride, h, nn, next, &nextPlain);
        } else {
            for (size_t k = 0; k < n * h; ++k) sum += cur[k];
        }
        std::swap(cur, next);
        curPlain = nextPlain;
    }
    return sum;
}

// Visits the cells of a disk, x outer, the boundary included.
template <typename G, typename F>
void ForDisk(G* g, double cx, double cy, double r, F f) {
    if (g->Width() <= 0 || g->Height() <= 0 || !(r >= 0) || !std::isfinite(cx) || !std::isfinite(cy)) return;
    const double xa = std::max(std::floor(cx - r), 0.0), xb = std::min(std::ceil(cx + r), (double)g->Width() - 1);
    const double ya = std::max(std::floor(cy - r), 0.0), yb = std::min(std::ceil(cy + r), (double)g->Height() - 1);
    if (xa > xb || ya > yb) return;
    for (int32_t x = (int32_t)xa; x <= (int32_t)xb; ++x)
        for (int32_t y = (int32_t)ya; y <= (int32_t)yb; ++y)
            if (r * r >= (x - cx) * (x - cx) + (y - cy) * (y - cy)) f(x, y, g->Cell(x, y));
}

void F_DsGridCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t w = Arg_GetInt32(args, 0), h = Arg_GetInt32(args, 1);
    if (w < 0 || h < 0) {
        Error_Raise("ds_grid_create :: invalid ds_grid size (%d, %d)", w, h);
        DS_SetHandle(result, kDSGrid, -1);
        return;
    }
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSGrid);
    const int32_t index = t.Allocate();
    // Sized before it is stored: a size that cannot be had leaves no grid
    // behind (the slot stays free until the store).
    auto g = std::make_unique<CDS_Grid>();
    g->SetSize(w, h);
    t.Store(index, g.release());
    DS_SetHandle(result, kDSGrid, index);
}
void F_DsGridDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    delete static_cast<CDS_Grid*>(DS_TakeArgHandle(args, 0, kDSGrid));
}
void F_DsGridCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    if (auto* src = static_cast<CDS_Grid*>(DS_ArgHandle(args, 1, kDSGrid))) g->Copy(src);
}
void F_DsGridResize(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    g->Resize(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2));
}
void F_DsGridWidth(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    RValue_InitReal(&result, g->Width());
}
void F_DsGridHeight(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    RValue_InitReal(&result, g->Height());
}
void F_DsGridClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    for (RValue& c : g->Cells()) RValue_Assign(&c, &args[1]);
    DS_NoteStored(&args[1]);
    if (args[1].kind == VALUE_REAL && !std::as_const(*g).Cells().empty())
        for (int32_t y = 0; y < g->Height(); ++y) g->MarkRowReal(y);
}

// One cell through DS_CombineValues with the bounds message; op 0 reads.
bool CellOp(CDS_Grid* g, RValue* args, int32_t op, bool quiet) {
    const int32_t x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
    if (!g->Inside(x, y)) {
        if (!quiet)
            g_pConsole->Output(op ? "Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n"
                                  : "Grid %d, index out of bounds reading [%d,%d] - size is [%d,%d]\n",
                               GridIndex(args), x, y, g->Width(), g->Height());
        return false;
    }
    if (op) {
        DS_CombineValues(op, g->Cell(x, y), &args[3]);
        DS_NoteStored(&args[3]);
    }
    return true;
}

void F_DsGridSet(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    CellOp(g, args, 1, false);
}
void F_DsGridSetUnchecked(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    CellOp(g, args, 1, true);
}
void F_DsGridSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    if (CellOp(g, args, 1, false))
        DS_CopyOut(&result, std::as_const(*g).Cell(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2)));
}
void F_DsGridSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    const int32_t x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
    if (g->Inside(x, y)) DS_CopyOut(&result, std::as_const(*g).Cell(x, y));
    CellOp(g, args, 1, false);
}
void F_DsGridAdd(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    CellOp(g, args, 2, false);
}
void F_DsGridMultiply(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    CellOp(g, args, 3, false);
}
void GetCell(RValue& result, RValue* args, bool quiet) {
    GRID_OR_RETURN(g);
    if (CellOp(g, args, 0, quiet))
        DS_CopyOut(&result, std::as_const(*g).Cell(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2)));
}
void F_DsGridGet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { GetCell(result, args, false); }
void F_DsGridGetUnchecked(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GetCell(result, args, true);
}

void RegionOp(RValue* args, int32_t op) {
    GRID_OR_RETURN(g);
    const RValue* v = &args[5];
    DS_NoteStored(v);
    const Rect r = RegionOf(g, args, 1);
    if (op == 1 && v->kind == VALUE_REAL && RegionAllReal(g, r)) {
        // A real over plain reals: every cell is a copy of it that releases
        // nothing, so the visiting order cannot show; along the rows, which
        // stay plain.
        if (r.Empty()) return;
        const size_t w = (size_t)(r.x1 - r.x0 + 1);
        for (int32_t y = r.y0; y <= r.y1; ++y) std::fill_n(g->RealRow(y) + r.x0, w, *v);
        return;
    }
    if ((op == 2 || op == 3) && v->Kind() == VALUE_REAL) {
        // Real onto real cells, as DS_CombineValues does it, in the same
        // order (a cell it cannot combine raises where it would).
        const double given = v->val;
        if (RegionAllReal(g, r)) {
            // Every cell takes the plain path and no cell can raise, so the
            // visiting order cannot show: go along the rows, as they lie.
            // A cell at a time as one 16-byte vector: the value lane combined,
            // the flags and kind lane cleared (plain real is kind 0).
            static_assert(VALUE_REAL == 0 && sizeof(RValue) == 16 && offsetof(RValue, val) == 0);
            const size_t w = (size_t)(r.x1 - r.x0 + 1);
            if (HaveVectors512()) {
                for (int32_t y = r.y0; y <= r.y1; ++y) CombinePlainRow512(g->RealRow(y) + r.x0, w, given, op == 2);
                return;
            }
            if (HaveVectors256()) {
                for (int32_t y = r.y0; y <= r.y1; ++y) CombinePlainRow256(g->RealRow(y) + r.x0, w, given, op == 2);
                return;
            }
            const __m128d keepValue = _mm_castsi128_pd(_mm_set_epi64x(0, -1));
            const __m128d operand = _mm_set_pd(op == 2 ? 0.0 : 1.0, given);
            for (int32_t y = r.y0; y <= r.y1; ++y) {
                double* c = &(g->RealRow(y) + r.x0)->val;
                if (op == 2)
                    for (size_t i = 0; i < w; ++i, c += 2)
                        _mm_storeu_pd(c, _mm_and_pd(_mm_add_pd(_mm_loadu_pd(c), operand), keepValue));
                else
                    for (size_t i = 0; i < w; ++i, c += 2)
                        _mm_storeu_pd(c, _mm_and_pd(_mm_mul_pd(_mm_loadu_pd(c), operand), keepValue));
            }
            return;
        }
        ForRegion(g, r, [&](int32_t, int32_t, RValue* c) {
            if (c->kind == VALUE_REAL) {
                c->val = op == 2 ? c->val + given : c->val * given;
                c->flags = 0;
            } else {
                DS_CombineValues(op, c, v);
            }
        });
        return;
    }
    ForRegion(g, r, [&](int32_t, int32_t, RValue* c) { DS_CombineValues(op, c, v); });
}
void F_DsGridSetRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { RegionOp(args, 1); }
void F_DsGridAddRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { RegionOp(args, 2); }
void F_DsGridMultiplyRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { RegionOp(args, 3); }

void DiskOp(RValue* args, int32_t op) {
    GRID_OR_RETURN(g);
    const RValue* v = &args[4];
    DS_NoteStored(v);
    ForDisk(g, Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3),
            [&](int32_t, int32_t, RValue* c) { DS_CombineValues(op, c, v); });
}
void F_DsGridSetDisk(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { DiskOp(args, 1); }
void F_DsGridAddDisk(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { DiskOp(args, 2); }
void F_DsGridMultiplyDisk(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { DiskOp(args, 3); }

void GridRegionOp(RValue* args, int32_t op) {
    GRID_OR_RETURN(dst);
    auto* src = static_cast<CDS_Grid*>(DS_ArgHandle(args, 1, kDSGrid));
    if (!src) return;
    const Rect r = RegionOf(src, args, 2);
    if (r.Empty()) return;
    const int32_t dx = Arg_GetInt32(args, 6), dy = Arg_GetInt32(args, 7);
    // Visit so that a copy within one grid reads each source cell before it is overwritten.
    const bool xDown = dx > r.x0, yDown = dy > r.y0;
    const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    for (int32_t i = 0; i < w; ++i) {
        const int32_t sx = xDown ? r.x1 - i : r.x0 + i;
        const int64_t tx = (int64_t)dx + sx - r.x0;
        if (tx < 0 || tx >= dst->Width()) continue;
        for (int32_t j = 0; j < h; ++j) {
            const int32_t sy = yDown ? r.y1 - j : r.y0 + j;
            const int64_t ty = (int64_t)dy + sy - r.y0;
            if (ty < 0 || ty >= dst->Height()) continue;
            RValue tmp;
            RValue_Copy(&tmp, std::as_const(*src).Cell(sx, sy));
            DS_CombineValues(op, dst->Cell((int32_t)tx, (int32_t)ty), &tmp);
            RValue_Free(&tmp);
        }
    }
}
void F_DsGridSetGridRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { GridRegionOp(args, 1); }
void F_DsGridAddGridRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { GridRegionOp(args, 2); }
void F_DsGridMultiplyGridRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { GridRegionOp(args, 3); }

void F_DsGridGetSum(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    RValue_InitReal(&result, RegionSum(g, RegionOf(g, args, 1)));
}
void MeanOver(RValue& result, double sum, int32_t n) { RValue_InitReal(&result, n ? sum / n : 0); }
void F_DsGridGetMean(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    double sum = 0;
    int32_t n = 0;
    const Rect r = RegionOf(g, args, 1);
    // Rows known plain hold only reals, all counted: their sum as the region
    // sum forms it where the order cannot show.
    if (!r.Empty() && RowsKnownReal(g, r) && SumExactRows(g, r, true, &sum)) {
        n = (r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1);
    } else {
        sum = 0;
        ForRegion(&std::as_const(*g), r, [&](int32_t, int32_t, const RValue* c) {
            if (c->Kind() == VALUE_REAL) sum += c->val, ++n;
        });
    }
    MeanOver(result, sum, n);
}
void DiskSum(RValue& result, RValue* args, bool mean) {
    GRID_OR_RETURN(g);
    double sum = 0;
    int32_t n = 0;
    ForDisk(&std::as_const(*g), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3),
            [&](int32_t, int32_t, const RValue* c) {
                if (c->Kind() == VALUE_REAL) sum += c->val, ++n;
    });
    if (mean) MeanOver(result, sum, n);
    else RValue_InitReal(&result, sum);
}
void F_DsGridGetDiskSum(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DiskSum(r, args, false); }
void F_DsGridGetDiskMean(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DiskSum(r, args, true); }

// Extremes: the first visited cell is the best; ties keep the earlier one.
struct Best {
    const RValue* best = nullptr;
    bool mixed = false;
    bool max;
    void Visit(const RValue* c) {
        if (!best) {
            best = c;
            return;
        }
        if (g_GridChecks && ((c->Kind() == VALUE_STRING) != (best->Kind() == VALUE_STRING))) mixed = true;
        const int32_t cmp = RValue_Compare(best, c, false, g_DSPrecision);
        if (max ? cmp < 0 : cmp > 0) best = c;
    }
    void Finish(RValue& result, const char* name) {
        if (mixed)
            g_pConsole->Output("Warning:: %s called on grid with mix of strings and numerical values\n", name);
        if (best) DS_CopyOut(&result, best);
    }
};
void RegionBest(RValue& result, RValue* args, bool max) {
    GRID_OR_RETURN(g);
    Best b;
    b.max = max;
    ForRegion(&std::as_const(*g), RegionOf(g, args, 1), [&](int32_t, int32_t, const RValue* c) { b.Visit(c); });
    b.Finish(result, max ? "ds_grid_get_max" : "ds_grid_get_min");
}
void DiskBest(RValue& result, RValue* args, bool max) {
    GRID_OR_RETURN(g);
    Best b;
    b.max = max;
    ForDisk(&std::as_const(*g), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3),
            [&](int32_t, int32_t, const RValue* c) { b.Visit(c); });
    b.Finish(result, max ? "ds_grid_get_disk_max" : "ds_grid_get_disk_min");
}
void F_DsGridGetMax(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { RegionBest(r, args, true); }
void F_DsGridGetMin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { RegionBest(r, args, false); }
void F_DsGridGetDiskMax(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DiskBest(r, args, true); }
void F_DsGridGetDiskMin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DiskBest(r, args, false); }

// Value search: 0 exists, 1 x, 2 y.
void Answer(RValue& result, int what, bool found, int32_t x, int32_t y) {
    if (what == 0) RValue_InitReal(&result, found ? 1 : 0);
    else RValue_InitReal(&result, found ? (what == 1 ? x : y) : -1);
}
void RegionSearch(RValue& result, RValue* args, int what) {
    GRID_OR_RETURN(g);
    bool found = false;
    int32_t fx = -1, fy = -1;
    ForRegion(&std::as_const(*g), RegionOf(g, args, 1), [&](int32_t x, int32_t y, const RValue* c) {
        if (!found && RValue_Compare(c, &args[5], false, g_DSPrecision) == 0) found = true, fx = x, fy = y;
    });
    Answer(result, what, found, fx, fy);
}
void DiskSearch(RValue& result, RValue* args, int what) {
    GRID_OR_RETURN(g);
    bool found = false;
    int32_t fx = -1, fy = -1;
    ForDisk(&std::as_const(*g), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3),
            [&](int32_t x, int32_t y, const RValue* c) {
        if (!found && RValue_Compare(c, &args[4], false, g_DSPrecision) == 0) found = true, fx = x, fy = y;
    });
    Answer(result, what, found, fx, fy);
}
void F_DsGridValueExists(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RegionSearch(r, a, 0); }
void F_DsGridValueX(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RegionSearch(r, a, 1); }
void F_DsGridValueY(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RegionSearch(r, a, 2); }
void F_DsGridValueDiskExists(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { DiskSearch(r, a, 0); }
void F_DsGridValueDiskX(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { DiskSearch(r, a, 1); }
void F_DsGridValueDiskY(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { DiskSearch(r, a, 2); }

void F_DsGridShuffle(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    const int32_t w = g->Width(), h = g->Height();
    if (std::as_const(*g).Cells().empty()) return;
    for (int64_t r = 0; r < 8LL * w * h; ++r) {
        const int32_t x1 = (int32_t)Random_Int(w), x2 = (int32_t)Random_Int(w);
        const int32_t y1 = (int32_t)Random_Int(h), y2 = (int32_t)Random_Int(h);
        if (x1 != x2 || y1 != y2) std::swap(*g->Cell(x1, y1), *g->Cell(x2, y2));
    }
}

struct SortCtx {
    const CDS_Grid* g;
    int32_t column;
    int sign;
};
SortCtx g_Sort;
int CompareRows(const void* a, const void* b) {
    const int32_t ra = *static_cast<const int32_t*>(a), rb = *static_cast<const int32_t*>(b);
    return g_Sort.sign * RValue_Compare(g_Sort.g->Cell(g_Sort.column, ra), g_Sort.g->Cell(g_Sort.column, rb), false,
                                        g_DSPrecision);
}
void F_DsGridSort(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    const int32_t column = Arg_GetInt32(args, 1);
    const bool ascending = Arg_GetBool(args, 2);
    if (column < 0 || column >= g->Width() || std::as_const(*g).Cells().empty()) return;
    std::vector<int32_t> rows((size_t)g->Height());
    for (int32_t i = 0; i < g->Height(); ++i) rows[(size_t)i] = i;
    g_Sort = {g, column, ascending ? 1 : -1};
    std::qsort(rows.data(), rows.size(), sizeof(int32_t), CompareRows);
    std::vector<RValue>& cells = g->Cells();
    std::vector<RValue> old = cells;  // cells move; no reference changes
    const size_t w = (size_t)g->Width();
    for (size_t i = 0; i < rows.size(); ++i)
        if ((size_t)rows[i] != i) std::memcpy((void*)&cells[i * w], (void*)&old[(size_t)rows[i] * w], sizeof(RValue) * w);
}

void F_DsGridWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    GRID_OR_RETURN(g);
    DS_TakeText(&result, g->WriteToString());
}
void F_DsGridRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    GRID_OR_RETURN(g);
    const bool legacy = argc == 3 && Arg_GetInt32(args, 2) > 0;
    g->ReadFromString(RValue_StringText(&args[1]), legacy);
}

#undef GRID_OR_RETURN

const BuiltinImpl kDSGridImpls[] = {
    {"ds_grid_create", F_DsGridCreate},
    {"ds_grid_destroy", F_DsGridDestroy},
    {"ds_grid_copy", F_DsGridCopy},
    {"ds_grid_resize", F_DsGridResize},
    {"ds_grid_width", F_DsGridWidth},
    {"ds_grid_height", F_DsGridHeight},
    {"ds_grid_clear", F_DsGridClear},
    {"ds_grid_set", F_DsGridSet},
    {"ds_grid_set_pre", F_DsGridSetPre},
    {"ds_grid_set_post", F_DsGridSetPost},
    {"ds_grid_add", F_DsGridAdd},
    {"ds_grid_multiply", F_DsGridMultiply},
    {"ds_grid_set_region", F_DsGridSetRegion},
    {"ds_grid_add_region", F_DsGridAddRegion},
    {"ds_grid_multiply_region", F_DsGridMultiplyRegion},
    {"ds_grid_set_disk", F_DsGridSetDisk},
    {"ds_grid_add_disk", F_DsGridAddDisk},
    {"ds_grid_multiply_disk", F_DsGridMultiplyDisk},
    {"ds_grid_set_grid_region", F_DsGridSetGridRegion},
    {"ds_grid_add_grid_region", F_DsGridAddGridRegion},
    {"ds_grid_multiply_grid_region", F_DsGridMultiplyGridRegion},
    {"ds_grid_get", F_DsGridGet},
    {"ds_grid_get_sum", F_DsGridGetSum},
    {"ds_grid_get_max", F_DsGridGetMax},
    {"ds_grid_get_min", F_DsGridGetMin},
    {"ds_grid_get_mean", F_DsGridGetMean},
    {"ds_grid_get_disk_sum", F_DsGridGetDiskSum},
    {"ds_grid_get_disk_max", F_DsGridGetDiskMax},
    {"ds_grid_get_disk_min", F_DsGridGetDiskMin},
    {"ds_grid_get_disk_mean", F_DsGridGetDiskMean},
    {"ds_grid_value_exists", F_DsGridValueExists},
    {"ds_grid_value_x", F_DsGridValueX},
    {"ds_grid_value_y", F_DsGridValueY},
    {"ds_grid_value_disk_exists", F_DsGridValueDiskExists},
    {"ds_grid_value_disk_x", F_DsGridValueDiskX},
    {"ds_grid_value_disk_y", F_DsGridValueDiskY},
    {"ds_grid_shuffle", F_DsGridShuffle},
    {"ds_grid_write", F_DsGridWrite},
    {"ds_grid_read", F_DsGridRead},
    {"ds_grid_sort", F_DsGridSort},
};
}  // namespace

void DSGrid_ProvideBuiltins() { Builtin_Provide(kDSGridImpls); }

void DS_SelectGridAccessors(bool checking) {
    g_GridChecks = checking;
    Builtin_Replace("ds_grid_set", checking ? F_DsGridSet : F_DsGridSetUnchecked);
    Builtin_Replace("ds_grid_get", checking ? F_DsGridGet : F_DsGridGetUnchecked);
}

void DS_Grid_LimitVectors(int bits) { s_vectorLimit = bits; }
