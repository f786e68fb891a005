// ds_map: the bucket lists that decide the order scripts see, the hash index
// that finds keys, the save texts and the map builtins (all under "DsMutex",
// since event maps are built on worker threads).
#include "data/DS_Map.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Args.h"
#include "core/Builtin_Fast.h"
#include "core/Checksum.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"
#include "core/Support_Stream.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"

namespace {

// Bucket arrays of destroyed maps, all zero again, kept for the next maps
// of the same size (per thread, as maps are built on workers too): a burst
// of event maps then reuses memory still in the cache instead of taking
// fresh blocks from the heap. Bounded, so a burst leaves little behind.
constexpr size_t kSpareBucketArrays = 1024;
thread_local std::vector<std::vector<CDS_Map::Bucket>> t_spareBuckets;

}  // namespace

CDS_Map::CDS_Map(int32_t buckets) {
    if (buckets < 1) buckets = 1;  // a map must address at least one bucket
    // The buckets come with the first entry: a map that stays empty (every
    // request's header map, most events') never allocates them.
    m_mask = (uint32_t)buckets - 1;
}

CDS_Map::~CDS_Map() {
    if (m_cachedListed) UnlistCached();
    Clear();
    // Clearing zeroed every bucket that held nodes; the others were zero.
    if (!m_buckets.empty() && t_spareBuckets.size() < kSpareBucketArrays)
        t_spareBuckets.push_back(std::move(m_buckets));
}

uint32_t CDS_Map::KeyHashOther(const RValue* key) {
    switch (key->Kind()) {
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_VEC3:
    case VALUE_OBJECT:
    case VALUE_VEC4:
    case VALUE_VEC44:
    case VALUE_ACCESSOR: return CRC32_UpdateEight(&key->v64, 0xFFFFFFFFu);
    case VALUE_STRING: {  // the bytes up to the first NUL, eight at a time
        if (!key->pString || !key->pString->text) return 0xFFFFFFFFu;
        const char* text = key->pString->text;
        return CRC32_UpdateBuffer(text, (int)std::strlen(text), 0xFFFFFFFFu);
    }
    case VALUE_UNDEFINED:
    case VALUE_UNSET: return 0;
    case VALUE_REAL: return RealHash(&key->val);
    case VALUE_INT32: {  // what the conversion below gives, without it
        const double d = double(key->v32);
        return RealHash(&d);
    }
    default: {
        RValue plain = *key;
        plain.kind &= KIND_MASK;
        const double d = RValue_ToReal(&plain);
        return CRC32_UpdateEight(&d, 0xFFFFFFFFu);
    }
    }
}

namespace {
// RValue_Compare(stored, key) == 0, with the two common same-kind pairs
// answered here by the very rules it applies.
inline bool SameKey(const RValue* stored, const RValue* key) {
    const uint32_t sk = stored->Kind(), kk = key->Kind();
    if (sk == VALUE_REAL && kk == VALUE_REAL) return DS_CompareReals(stored->val, key->val, g_DSPrecision) == 0;
    if (sk == VALUE_STRING && kk == VALUE_STRING && stored->pString && stored->pString->text && key->pString &&
        key->pString->text)
        return std::strcmp(stored->pString->text, key->pString->text) == 0;
    return RValue_Compare(stored, key, false, g_DSPrecision) == 0;
}
}  // namespace

uint32_t CDS_Map::Probe(const RValue* key, uint32_t h) const {
    const IndexEntry* index = m_index.data();
    for (uint32_t s = Home(h);; s = (s + 1) & m_indexMask) {
        const IndexEntry& e = index[s];
        if (!e.node || (e.hash == h && SameKey(&e.node->key, key))) return s;
    }
}

CDS_Map::Node CDS_Map::s_absent = {nullptr, nullptr, 0, RValue{{0}, 0, VALUE_UNDEFINED}, RValue{{0}, 0, VALUE_UNDEFINED}};

namespace {
std::mutex g_cachedMapsMutex;
CDS_Map* g_cachedMaps = nullptr;  // the list's first map
}  // namespace

void CDS_Map::ListCached() const {
    std::lock_guard<std::mutex> hold(g_cachedMapsMutex);
    m_cachedPrev = nullptr;
    m_cachedNext = g_cachedMaps;
    if (g_cachedMaps) g_cachedMaps->m_cachedPrev = const_cast<CDS_Map*>(this);
    g_cachedMaps = const_cast<CDS_Map*>(this);
    m_cachedListed = true;
}

void CDS_Map::UnlistCached() {
    std::lock_guard<std::mutex> hold(g_cachedMapsMutex);
    (m_cachedPrev ? m_cachedPrev->m_cachedNext : g_cachedMaps) = m_cachedNext;
    if (m_cachedNext) m_cachedNext->m_cachedPrev = m_cachedPrev;
    m_cachedListed = false;
}

void CDS_Map::SetPrecision(double precision) {
    // Lookups that fill or read caches run under "DsMutex" (or build a map
    // nobody else sees yet): holding it, no cache is in use meanwhile.
    DSLockGuard lock;
    std::lock_guard<std::mutex> hold(g_cachedMapsMutex);
    uint64_t was, now;
    std::memcpy(&was, &g_DSPrecision, 8);
    std::memcpy(&now, &precision, 8);
    if (was == now) return;
    g_DSPrecision = precision;
    for (CDS_Map* m = g_cachedMaps; m; m = m->m_cachedNext) m->Changed();
}

void DS_SetPrecision(double precision) { CDS_Map::SetPrecision(precision); }

const CDS_Map* DS_VacantMap() {
    // Never filled and never freed (its number cache stays empty), so it
    // lives as long as the tables that name it.
    static const CDS_Map* const vacant = new CDS_Map(1);
    return vacant;
}

CDS_Map::Node* CDS_Map::FindNumber(const RValue* key) const {
    Node* n = m_index.empty() ? nullptr : m_index[Probe(key, KeyHash(key))].node;
    if (++m_numberMisses <= (uint32_t)m_count) return n;
    constexpr uint64_t kMaxNumbers = uint64_t(1) << 22;
    const uint64_t i = WholeNumberOf(&key->val);
    if (i >= kMaxNumbers) return n;
    if (i >= m_numbersSize) {
        if (!m_cachedListed) ListCached();
        // Room for the keys a map of this size plausibly counts through.
        if (i >= 4 * (uint64_t)m_count + 64) return n;
        const uint64_t size = std::min(kMaxNumbers, std::max(i + 1, 2 * m_numbersSize));
        std::unique_ptr<NumberSlot[]> grown(new NumberSlot[size]);
        std::copy(m_numbers.get(), m_numbers.get() + m_numbersSize, grown.get());
        std::fill(grown.get() + m_numbersSize, grown.get() + size, NumberSlot{nullptr, 0});  // never filled
        m_numbers = std::move(grown);
        m_numbersSize = size;
    }
    m_numbers[i] = NumberSlot{n ? n : kAbsent, NumberTag(i)};
    return n;
}

CDS_Map::Node* CDS_Map::AllocNode() {
    if (!m_freeNodes) {
        const size_t size = m_slabs.empty() ? 16 : std::min<size_t>(4096, (size_t)m_count / 2 + 16);
        m_slabs.emplace_back(new Node[size]);
        Node* slab = m_slabs.back().get();
        for (size_t i = size; i-- > 0;) {
            slab[i].next = m_freeNodes;
            m_freeNodes = &slab[i];
        }
    }
    Node* n = m_freeNodes;
    m_freeNodes = n->next;
    *n = Node();
    return n;
}

void CDS_Map::FreeNode(Node* n) {
    n->next = m_freeNodes;
    m_freeNodes = n;
}

CDS_Map::Node* CDS_Map::NewNode(const RValue* key, uint32_t hash, const RValue* value) {
    Node* n = AllocNode();
    n->hash = hash;
    RValue_Copy(&n->key, key);
    RValue_Copy(&n->value, value);
    return n;
}

void CDS_Map::IndexGrow() {
    const size_t slots = m_index.empty() ? 64 : m_index.size() * 2;
    std::vector<IndexEntry> old(slots, IndexEntry{0, nullptr});
    old.swap(m_index);
    m_indexMask = (uint32_t)slots - 1;
    m_indexShift = 32 - (uint32_t)__builtin_ctzll(slots);
    if (old.empty()) return;
    // Run by run from a free slot, so a run that wraps past the end is taken
    // in its own order and entries of one hash keep theirs.
    const uint32_t oldMask = (uint32_t)old.size() - 1;
    uint32_t start = 0;
    while (old[start].node) ++start;  // at most half full: there is one
    for (uint32_t i = 0; i <= oldMask; ++i) {
        const IndexEntry& e = old[(start + i) & oldMask];
        if (!e.node) continue;
        uint32_t s = Home(e.hash);
        while (m_index[s].node) s = (s + 1) & m_indexMask;
        m_index[s] = e;
    }
}

void CDS_Map::IndexInsert(Node* n) {
    if (((size_t)m_count + 1) * 2 > m_index.size()) IndexGrow();
    uint32_t s = Home(n->hash);
    while (m_index[s].node) s = (s + 1) & m_indexMask;
    m_index[s] = IndexEntry{n->hash, n};
}

void CDS_Map::IndexRemoveAt(uint32_t hole) {
    // Later entries of the run move back into the hole unless that would put
    // them before their home slot.
    for (uint32_t s = (hole + 1) & m_indexMask; m_index[s].node; s = (s + 1) & m_indexMask) {
        const uint32_t home = Home(m_index[s].hash);
        const bool homeInGap = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
        if (homeInGap) continue;
        m_index[hole] = m_index[s];
        hole = s;
    }
    m_index[hole] = IndexEntry{0, nullptr};
}

void CDS_Map::Append(Node* n, uint32_t freeSlot) {
    Changed();
    DS_NoteStored(&n->key);
    DS_NoteStored(&n->value);
    if (m_buckets.empty()) {
        if (!t_spareBuckets.empty() && t_spareBuckets.back().size() == (size_t)m_mask + 1) {
            m_buckets = std::move(t_spareBuckets.back());
            t_spareBuckets.pop_back();
        } else {
            m_buckets.resize((size_t)m_mask + 1);
        }
        m_filled.assign(((size_t)m_mask + 64) / 64, 0);
    }
    const size_t at = n->hash & m_mask;
    m_filled[at / 64] |= uint64_t(1) << (at % 64);
    Bucket& b = m_buckets[at];
    n->next = nullptr;
    n->prev = b.last;
    if (b.last) b.last->next = n;
    else b.first = n;
    b.last = n;
    if (freeSlot != kNoSlot && ((size_t)m_count + 1) * 2 <= m_index.size()) m_index[freeSlot] = IndexEntry{n->hash, n};
    else IndexInsert(n);
    ++m_count;
}

void CDS_Map::Unlink(Node* n, uint32_t slot) {
    Changed();
    const size_t at = n->hash & m_mask;
    Bucket& b = m_buckets[at];
    if (n->prev) n->prev->next = n->next;
    else b.first = n->next;
    if (n->next) n->next->prev = n->prev;
    else b.last = n->prev;
    if (!b.first) m_filled[at / 64] &= ~(uint64_t(1) << (at % 64));
    IndexRemoveAt(slot);
    --m_count;
}

bool CDS_Map::Add(const RValue* key, const RValue* value) {
    const uint32_t h = KeyHash(key);
    uint32_t slot = kNoSlot;
    if (!m_index.empty()) {
        slot = Probe(key, h);
        if (m_index[slot].node) return false;
    }
    Append(NewNode(key, h, value), slot);
    return true;
}

bool CDS_Map::AddStringOrReal(const char* key, const char* text, double real) {
    RValue k, v;
    RValue_InitString(&k, key);
    if (text) RValue_InitString(&v, text);
    else RValue_InitReal(&v, real);
    const bool added = Add(&k, &v);
    RValue_Free(&k);
    RValue_Free(&v);
    return added;
}

void CDS_Map::Set(const RValue* key, const RValue* value, RValue* oldOut) {
    const uint32_t k = key->Kind();
    static const uint32_t kAccepted = (1u << VALUE_REAL) | (1u << VALUE_STRING) | (1u << VALUE_ARRAY) |
                                      (1u << VALUE_PTR) | (1u << VALUE_UNDEFINED) | (1u << VALUE_OBJECT) |
                                      (1u << VALUE_INT32) | (1u << VALUE_INT64) | (1u << VALUE_BOOL) |
                                      (1u << VALUE_REF);
    if (k > 15 || !((kAccepted >> k) & 1u)) Error_Raise("Illegal key type for ds_map");
    const uint32_t h = KeyHash(key);
    uint32_t slot = kNoSlot;
    if (!m_index.empty()) slot = Probe(key, h);
    if (Node* n = slot != kNoSlot ? m_index[slot].node : nullptr) {
        if (oldOut) RValue_Copy(oldOut, &n->value);
        // The stored key takes the new one's form; the same form keeps what
        // the number cache answers (the node stays), so a map set again and
        // again keeps its cache.
        if (n->key.kind != key->kind || n->key.v64 != key->v64) Changed();
        RValue_Assign(&n->key, key);
        RValue_Assign(&n->value, value);
        DS_NoteStored(key);
        DS_NoteStored(value);
        return;
    }
    if (oldOut) RValue_Copy(oldOut, value);
    Append(NewNode(key, h, value), slot);
}

bool CDS_Map::Replace(const RValue* key, const RValue* value) {
    Node* n = Find(key);
    if (!n) {
        Add(key, value);
        return false;
    }
    RValue_Assign(&n->value, value);
    DS_NoteStored(value);
    return true;
}

void CDS_Map::Delete(const RValue* key) {
    if (m_index.empty()) return;
    const uint32_t slot = Probe(key, KeyHash(key));
    Node* n = m_index[slot].node;
    if (!n) return;
    Unlink(n, slot);
    RValue_Free(&n->key);
    RValue_Free(&n->value);
    FreeNode(n);
}

void CDS_Map::FreeAllNodes() {
    Changed();
    // An emptied map gives its number cache back (it may have grown large).
    m_numbers.reset();
    m_numbersSize = 0;
    // Only the buckets holding nodes are visited, last bucket first.
    for (size_t w = m_filled.size(); w-- > 0;)
        for (uint64_t bits = m_filled[w]; bits;) {
            const size_t top = 63 - (size_t)__builtin_clzll(bits);
            bits &= ~(uint64_t(1) << top);
            const size_t b = w * 64 + top;
            for (Node* n = m_buckets[b].first; n;) {
                Node* next = n->next;
                RValue_Free(&n->key);
                RValue_Free(&n->value);
                n = next;
            }
            m_buckets[b] = Bucket();
        }
    std::fill(m_filled.begin(), m_filled.end(), 0);
    m_slabs.clear();
    m_freeNodes = nullptr;
    std::vector<IndexEntry>().swap(m_index);  // a cleared big map gives its index back
    m_indexMask = 0;
    m_indexShift = 32;
    m_count = 0;
}

void CDS_Map::Clear() {
    DSLockGuard lock;
    // Nested destroys may reach back into this map (a cycle): while it is
    // cleared it counts as being destroyed, so they leave it alone.
    const bool wasDestroying = destroying;
    destroying = true;
    for (Node* n = First(); n; n = Next(n)) {
        if (n->value.kind & (kDSMapFlag | kDSListFlag)) {
            RValue v = n->value;
            n->value.kind &= KIND_MASK;  // never destroyed twice from here
            DS_DestroyNested(&v);
        }
    }
    FreeAllNodes();
    destroying = wasDestroying;
}

void CDS_Map::Copy(const CDS_Map* source) {
    if (source == this) {
        FreeAllNodes();
        return;
    }
    FreeAllNodes();
    for (Node* s = source->First(); s; s = source->Next(s)) Append(NewNode(&s->key, s->hash, &s->value));
}

size_t CDS_Map::NextFilled(size_t from) const {
    size_t w = from / 64;
    if (w >= m_filled.size()) return m_buckets.size();
    uint64_t bits = m_filled[w] & (~uint64_t(0) << (from % 64));
    while (!bits) {
        if (++w >= m_filled.size()) return m_buckets.size();
        bits = m_filled[w];
    }
    return w * 64 + (size_t)__builtin_ctzll(bits);
}

CDS_Map::Node* CDS_Map::First() const {
    const size_t b = NextFilled(0);
    return b < m_buckets.size() ? m_buckets[b].first : nullptr;
}

CDS_Map::Node* CDS_Map::Last() const {
    for (size_t b = m_buckets.size(); b-- > 0;)
        if (m_buckets[b].last) return m_buckets[b].last;
    return nullptr;
}

CDS_Map::Node* CDS_Map::Next(const Node* n) const {
    if (n->next) return n->next;
    const size_t b = NextFilled((n->hash & m_mask) + 1);
    return b < m_buckets.size() ? m_buckets[b].first : nullptr;
}

CDS_Map::Node* CDS_Map::FindPrevious(const RValue* key) const {
    Node* prev = nullptr;
    for (Node* n = First(); n; n = Next(n)) {
        RValue k = n->key;
        k.kind &= KIND_MASK;
        if (RValue_Compare(key, &k, false, g_DSPrecision) == 0) return prev;
        prev = n;
    }
    return nullptr;
}

CDS_Map::Node* CDS_Map::FindNext(const RValue* key) const {
    const uint32_t h = KeyHash(key);
    for (Node* n = First(); n; n = Next(n))
        if (n->hash == h && RValue_Compare(key, &n->key, false, g_DSPrecision) == 0) return Next(n);
    return nullptr;
}

char* CDS_Map::WriteToString() const {
    CStream s;
    s.WriteInteger(403);
    s.WriteInteger(m_count);
    for (Node* n = First(); n; n = Next(n)) {
        WriteValue(&s, &n->key);
        WriteValue(&s, &n->value);
    }
    return s.ToHexString();
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
bool FieldEnd(char c) { return c == '\0' || c == ',' || c == ':'; }
}  // namespace

void CDS_Map::ReadColonForm(const char* p) {
    while (*p) {
        const int flags = *p - '0';
        ++p;
        if (!*p) return;
        ++p;  // the ':' after the flag digit
        RValue fields[2];
        char ended = '\0';
        for (int f = 0; f < 2; ++f) {
            const char* start = p;
            while (!FieldEnd(*p)) ++p;
            const size_t len = (size_t)(p - start);
            if (flags & (1 << f)) {
                std::string bytes;
                for (size_t i = 0; i + 1 < len; i += 2) {
                    const int hi = HexDigit(start[i]), lo = HexDigit(start[i + 1]);
                    bytes.push_back((char)(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
                }
                RValue_InitStringN(&fields[f], bytes.data(), (uint32_t)bytes.size());
            } else {
                uint64_t bits = 0;
                for (size_t i = 0; i < 16; ++i) {
                    const int d = i < len ? HexDigit(start[i]) : 0;
                    bits = (bits << 4) | (uint64_t)(d < 0 ? 0 : d);
                }
                double d;
                std::memcpy(&d, &bits, 8);
                RValue_InitReal(&fields[f], d);
            }
            ended = *p;
            if (f == 0) {
                if (!*p) {  // the text ends inside the entry
                    RValue_Free(&fields[0]);
                    return;
                }
                ++p;
            }
        }
        Node* n = AllocNode();
        n->hash = KeyHash(&fields[0]);
        n->key = fields[0];
        n->value = fields[1];
        Append(n);
        if (ended == '\0') return;
        ++p;
    }
}

bool CDS_Map::ReadFromString(const char* text) {
    Clear();
    if (!text || std::strlen(text) <= 1) return false;
    if (text[1] == ':') {
        ReadColonForm(text);
        return true;
    }
    CStream s;
    s.FromHexString(text);
    s.SetPosition(0);
    const int32_t tag = s.ReadInteger();
    if (tag < 401 || tag > 403) return false;
    const int32_t layout = DS_LayoutForTag(tag, false);
    const int32_t n = s.ReadInteger();
    for (int32_t i = 0; i < n && s.GetPosition() < s.GetCapacity(); ++i) {
        RValue k, v;
        RValue_InitUndefined(&k);
        RValue_InitUndefined(&v);
        ReadValue(&k, &s, layout);
        ReadValue(&v, &s, layout);
        Add(&k, &v);
        RValue_Free(&k);
        RValue_Free(&v);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Builtins.

namespace {
CDS_Map* ArgMap(RValue* args, int32_t i) { return static_cast<CDS_Map*>(DS_ArgHandle(args, i, kDSMap)); }

#define MAP_OR_RETURN(m)                  \
    DSLockGuard lock;                     \
    CDS_Map* m = ArgMap(args, 0);         \
    if (!m) return

void F_DsMapCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const int32_t buckets = argc >= 1 ? Arg_GetInt32(args, 0) : 256;
    DSLockGuard lock;
    const int32_t index = DS_NewMapSlot();
    auto* m = new CDS_Map(buckets);
    m->serial = DS_NextSerial();
    DS_Table(kDSMap).Store(index, m);
    DS_SetHandle(result, kDSMap, index);
}

void F_DsMapDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSMap);
    const int32_t index = Arg_GetRef(args, 0, REFTYPE_DS_MAP, t.count, nullptr, false, false);
    DS_DestroyMapAt(index);
}

void F_DsMapClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    m->Clear();
}

void F_DsMapCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    CDS_Map* src = ArgMap(args, 1);
    if (src) m->Copy(src);
}

void F_DsMapSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue_InitReal(&result, m->Size());
}

void F_DsMapEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue_InitReal(&result, m->Empty() ? 1 : 0);
}

void F_DsMapAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue_InitReal(&result, m->Add(&args[1], &args[2]) ? 1 : 0);
}

void F_DsMapSet(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    m->Set(&args[1], &args[2], nullptr);
}

void F_DsMapSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    m->Set(&args[1], &args[2], nullptr);
    DS_CopyOut(&result, &args[2]);
}

void F_DsMapSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue old;
    RValue_InitUndefined(&old);
    m->Set(&args[1], &args[2], &old);
    DS_CopyOut(&result, &old);
    RValue_Free(&old);
}

// A handle value carrying the mark and the serial of what it names.
void F_DsMapAddList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    if (!DS_ArgHandle(args, 2, kDSList)) return;
    RValue v = DS_MarkedHandle(&args[2], kDSListFlag, kDSList);
    RValue_InitReal(&result, m->Add(&args[1], &v) ? 1 : 0);
}

void F_DsMapAddMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    if (!DS_ArgHandle(args, 2, kDSMap)) return;
    RValue v = DS_MarkedHandle(&args[2], kDSMapFlag, kDSMap);
    RValue_InitReal(&result, m->Add(&args[1], &v) ? 1 : 0);
}

void F_DsMapReplace(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue_InitReal(&result, m->Replace(&args[1], &args[2]) ? 1 : 0);
}

void F_DsMapReplaceList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    const int32_t index = Arg_GetInt32(args, 2);
    if (!DS_Table(kDSList).At(index)) {
        Error_Raise("Invalid list index for value");
        return;
    }
    RValue v = DS_MarkedHandle(&args[2], kDSListFlag, kDSList);
    RValue_InitReal(&result, m->Replace(&args[1], &v) ? 1 : 0);
}

void F_DsMapReplaceMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    const int32_t index = Arg_GetInt32(args, 2);
    if (DS_Table(kDSMap).At(index) == m) {
        Error_Raise("Unable to use same map for replace");
        return;
    }
    if (!DS_Table(kDSMap).At(index)) {
        Error_Raise("Invalid map index for value");
        return;
    }
    RValue v = DS_MarkedHandle(&args[2], kDSMapFlag, kDSMap);
    RValue_InitReal(&result, m->Replace(&args[1], &v) ? 1 : 0);
}

void F_DsMapDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    m->Delete(&args[1]);
}

void F_DsMapExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    RValue_InitReal(&result, m->Find(&args[1]) ? 1 : 0);
}

void ToArray(RValue& result, CInstance* self, int32_t argc, RValue* args, bool keys) {
    MAP_OR_RETURN(m);
    int32_t at = 0;
    if (argc >= 2) {
        if (args[1].Kind() != VALUE_ARRAY) {
            Error_Raise("expected array got %s\n", RValue_KindName(&args[1]));
            return;
        }
        RValue_Copy(&result, &args[1]);
        at = result.pArray ? Array_GetLength(result.pArray) : 0;
    }
    for (CDS_Map::Node* n = m->First(); n; n = m->Next(n)) {
        RValue v;
        DS_CopyOut(&v, keys ? &n->key : &n->value);
        RValue_SetIndexed(&result, &v, self, at++);
        RValue_Free(&v);
    }
}

void F_DsMapKeysToArray(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    ToArray(result, self, argc, args, true);
}
void F_DsMapValuesToArray(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    ToArray(result, self, argc, args, false);
}

void F_DsMapFindValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    if (CDS_Map::Node* n = m->Find(&args[1])) DS_CopyOut(&result, &n->value);
}

// The fast forms: a map handle and a number or string key, answered under
// the leaf hold (a lookup and a copy take no other hold). Anything else
// declines to the handler, which raises what it raises.

// The whole path: calls answer(node the key finds, or null) and gives what
// it gives; false (declined) when the arguments are not a live map's handle
// and a key of those kinds.
template <typename Answer>
inline bool FastMapLookup(int32_t argc, const RValue* const* args, Answer answer) {
    if (argc != 2) return false;
    const RValue* h = args[0];
    const RValue* key = args[1];
    const uint32_t index = DS_FastHandleIndex(h, kDSMap);
    if (index == ~uint32_t(0) || (key->kind != VALUE_REAL && key->kind != VALUE_STRING)) return false;
    DSLeafGuard hold;
    auto* m = static_cast<CDS_Map*>(DS_FastHandleAt(index, kDSMap));
    return m && answer(m->Find(key));
}

// The common case in a few dozen instructions and no call: the main
// thread's outermost hold with nobody else waiting, a number key the map's
// number cache answers, and an answer hit() can give (true) from the node.
// Everything else gives false with nothing written, for the whole path.
// hit() is given the slot's node: CDS_Map::kAbsent when the key is absent.
// The caller has checked that there are two arguments.
template <typename Hit>
inline bool FastCachedLookup(const RValue* const* args, Hit hit) {
    const RValue* h = args[0];
    const RValue* key = args[1];
    // Both kind words in one test (a real is kind 0); a ref of another
    // kind of structure takes the whole path too.
    static_assert(VALUE_REAL == 0);
    if (((h->kind ^ VALUE_REF) | key->kind) != 0 || t_dsLock.word != kDSLockMainFast) return false;
    uint32_t index, refType;  // the ref's two halves, as DS_FastHandleIndex reads them
    std::memcpy(&index, &h->v64, 4);
    std::memcpy(&refType, reinterpret_cast<const char*>(&h->v64) + 4, 4);
    if (refType != (uint32_t)REFTYPE_DS_MAP) return false;
    // The cheap hold of DS_LockLeaf without its queueing: when another
    // thread wants in, the whole path answers.
    bool answered = false;
    if (DS_AnnounceMain() && index < (uint32_t)g_DSTables[kDSMap].count) {
        // A free slot's empty map has no cache: the general path answers.
        if (const CDS_Map::NumberSlot* s = DS_FastMapAt(index)->CachedNumber(&key->val)) answered = hit(s->node);
    }
    DS_UnlockLeaf(true);
    return answered;
}

__attribute__((noinline)) bool FastFindValueWhole(RValue* result, int32_t argc, const RValue* const* args) {
    return FastMapLookup(argc, args, [result](const CDS_Map::Node* n) { return !n || DS_FastCopyOut(result, &n->value); });
}

// A cached answer that is not a plain real: a plain string, or none
// (undefined, as the handler leaves it); false for anything else.
__attribute__((noinline)) bool FindValueOther(RValue* result, const CDS_Map::Node* n) {
    return DS_CopyOutPlain(result, &n->value) || n == CDS_Map::kAbsent;
}

bool Fast_DsMapFindValue(RValue* result, int32_t argc, const RValue* const* args) {
    if (argc != 2) return false;  // the handler raises
    const bool hit = FastCachedLookup(args, [result](const CDS_Map::Node* n) {
        // A plain real first, tested in memory; the rest out of line.
        uint64_t flagsAndKind;
        std::memcpy(&flagsAndKind, &n->value.flags, 8);
        if (__builtin_expect(flagsAndKind == 0, 1)) {
            std::memcpy(static_cast<void*>(result), &n->value, sizeof(RValue));
            return true;
        }
        return FindValueOther(result, n);
    });
    return hit || FastFindValueWhole(result, 2, args);
}

__attribute__((noinline)) bool FastExistsWhole(RValue* result, int32_t argc, const RValue* const* args) {
    return FastMapLookup(argc, args, [result](const CDS_Map::Node* n) {
        RValue_InitReal(result, n ? 1 : 0);
        return true;
    });
}

bool Fast_DsMapExists(RValue* result, int32_t argc, const RValue* const* args) {
    if (argc != 2) return false;  // the handler raises
    const bool hit = FastCachedLookup(args, [result](const CDS_Map::Node* n) {
        RValue_InitReal(result, n != CDS_Map::kAbsent ? 1 : 0);
        return true;
    });
    return hit || FastExistsWhole(result, 2, args);
}

// ds_map_set and ds_map_replace with a map handle, a number or string key
// and a value that is neither an array nor a struct (their copies tell the
// collector where they went, under the call's own root): the handler's
// change under the full lock, since storing may reach past the structures.
template <typename Change>
inline bool FastMapChange(int32_t argc, const RValue* const* args, Change change) {
    if (argc != 3) return false;
    const uint32_t index = DS_FastHandleIndex(args[0], kDSMap);
    const uint32_t kk = args[1]->kind, vk = args[2]->Kind();
    if (index == ~uint32_t(0) || (kk != VALUE_REAL && kk != VALUE_STRING) || vk == VALUE_ARRAY ||
        vk == VALUE_OBJECT || vk == VALUE_ACCESSOR)
        return false;
    DSLockGuard lock;
    auto* m = static_cast<CDS_Map*>(DS_FastHandleAt(index, kDSMap));
    if (!m) return false;
    change(m, args[1], args[2]);
    return true;
}

bool Fast_DsMapSet(RValue*, int32_t argc, const RValue* const* args) {
    return FastMapChange(argc, args, [](CDS_Map* m, const RValue* k, const RValue* v) { m->Set(k, v, nullptr); });
}

bool Fast_DsMapReplace(RValue* result, int32_t argc, const RValue* const* args) {
    return FastMapChange(argc, args, [result](CDS_Map* m, const RValue* k, const RValue* v) {
        RValue_InitReal(result, m->Replace(k, v) ? 1 : 0);
    });
}

void F_DsMapIsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    if (CDS_Map::Node* n = m->Find(&args[1])) RValue_InitBool(&result, (n->value.kind & kDSMapFlag) != 0);
}

void F_DsMapIsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    if (CDS_Map::Node* n = m->Find(&args[1])) RValue_InitBool(&result, (n->value.kind & kDSListFlag) != 0);
}

void KeyOut(RValue& result, const CDS_Map::Node* n) {
    if (n) DS_CopyOut(&result, &n->key);
}

void F_DsMapFindPrevious(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    KeyOut(result, m->FindPrevious(&args[1]));
}
void F_DsMapFindNext(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    KeyOut(result, m->FindNext(&args[1]));
}
void F_DsMapFindFirst(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    KeyOut(result, m->First());
}
void F_DsMapFindLast(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    KeyOut(result, m->Last());
}

void F_DsMapWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    MAP_OR_RETURN(m);
    DS_TakeText(&result, m->WriteToString());
}

void F_DsMapRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    MAP_OR_RETURN(m);
    if (argc == 3) (void)Arg_GetInt32(args, 2);  // read, then ignored
    m->ReadFromString(RValue_StringText(&args[1]));
}

#undef MAP_OR_RETURN

const BuiltinImpl kDSMapImpls[] = {
    {"ds_map_create", F_DsMapCreate},
    {"ds_map_destroy", F_DsMapDestroy},
    {"ds_map_clear", F_DsMapClear},
    {"ds_map_copy", F_DsMapCopy},
    {"ds_map_size", F_DsMapSize},
    {"ds_map_empty", F_DsMapEmpty},
    {"ds_map_add", F_DsMapAdd},
    {"ds_map_set", F_DsMapSet},
    {"ds_map_set_pre", F_DsMapSetPre},
    {"ds_map_set_post", F_DsMapSetPost},
    {"ds_map_add_list", F_DsMapAddList},
    {"ds_map_add_map", F_DsMapAddMap},
    {"ds_map_replace", F_DsMapReplace},
    {"ds_map_replace_list", F_DsMapReplaceList},
    {"ds_map_replace_map", F_DsMapReplaceMap},
    {"ds_map_delete", F_DsMapDelete},
    {"ds_map_exists", F_DsMapExists},
    {"ds_map_keys_to_array", F_DsMapKeysToArray},
    {"ds_map_values_to_array", F_DsMapValuesToArray},
    {"ds_map_find_value", F_DsMapFindValue},
    {"ds_map_is_map", F_DsMapIsMap},
    {"ds_map_is_list", F_DsMapIsList},
    {"ds_map_find_previous", F_DsMapFindPrevious},
    {"ds_map_find_next", F_DsMapFindNext},
    {"ds_map_find_first", F_DsMapFindFirst},
    {"ds_map_find_last", F_DsMapFindLast},
    {"ds_map_write", F_DsMapWrite},
    {"ds_map_read", F_DsMapRead},
};
}  // namespace

void DSMap_ProvideBuiltins() {
    Builtin_Provide(kDSMapImpls);
    Builtin_ProvideFast(F_DsMapFindValue, Fast_DsMapFindValue);
    Builtin_ProvideFast(F_DsMapExists, Fast_DsMapExists);
    Builtin_ProvideFast(F_DsMapSet, Fast_DsMapSet);
    Builtin_ProvideFast(F_DsMapReplace, Fast_DsMapReplace);
}

// ---------------------------------------------------------------------------
// The drawing families' way to the maps (the GPU state map).

ScriptMapAccess g_ScriptMaps;

void DSMap_InstallAccess() {
    g_ScriptMaps.newMapOfReals = [](RValue& result, const char* const* keys, const double* values, int32_t n) {
        DSLockGuard lock;
        const int32_t index = DS_NewMapSlot();
        auto* m = new CDS_Map(256);
        m->serial = DS_NextSerial();
        for (int32_t i = 0; i < n; ++i) m->AddStringOrReal(keys[i], nullptr, values[i]);
        DS_Table(kDSMap).Store(index, m);
        DS_SetHandle(result, kDSMap, index);
    };
    g_ScriptMaps.forEach = [](int32_t index, void (*fn)(const RValue*, const RValue*, void*), void* ctx) {
        DSLockGuard lock;
        const CDS_Map* m = static_cast<const CDS_Map*>(DS_Table(kDSMap).At(index));
        if (!m) return false;
        for (const CDS_Map::Node* n = m->First(); n; n = m->Next(n)) fn(&n->key, &n->value, ctx);
        return true;
    };
}
