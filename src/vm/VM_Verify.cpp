// The code verifier. The VM stack is byte-packed and its handlers trust what
// they find there, so the walk follows the stack as a list of items of four
// kinds (4-byte and 8-byte plain words, string pointers, 16-byte values) plus
// the with-statement block, the way each handler takes and leaves them.
// Plain words may be read as other plain words of the same size; pointers
// and values only as themselves. An instruction whose handler always raises
// an error for its type fields ends its path (the running code ends there),
// so such code keeps its runtime error. Paths meet only with the same items.
#include "vm/VM_Verify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/Code_Function.h"
#include "core/RValue.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableNames.h"
#include "vm/Script_Main.h"
#include "vm/VM_Vars.h"
#include "vm/Code_Records.h"
#include "vm/Code_Strings.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Exec.h"

namespace {

enum Cls : uint8_t { C_NONE, C_R4, C_R8, C_S, C_V, C_ENV };

// The with-statement block takes 24 to 40 bytes; the deepest counts.
int32_t ClsSize(uint8_t c) {
    switch (c) {
    case C_R4: return 4;
    case C_R8: case C_S: return 8;
    case C_V: return 16;
    case C_ENV: return 40;
    default: return 0;
    }
}

const char* ClsName(uint8_t c) {
    switch (c) {
    case C_R4: return "a 4-byte word";
    case C_R8: return "an 8-byte word";
    case C_S: return "a string";
    case C_V: return "a value";
    case C_ENV: return "a with block";
    default: return "nothing";
    }
}

// What a handler takes off the stack for an operand of this type.
uint8_t OperandCls(uint32_t t) {
    switch (t) {
    case eVMT_Double: case eVMT_Long: return C_R8;
    case eVMT_Float: case eVMT_Int: case eVMT_Bool: return C_R4;
    case eVMT_Var: return C_V;
    case eVMT_String: return C_S;
    default: return C_NONE;
    }
}

struct Item {
    uint8_t cls;
    bool known;     // a constant the walk can see (pushed by an immediate)
    int32_t value;
};
using Stack = std::vector<Item>;

// Result of a typed binary operation, from its static operand letters.
enum Letter : uint8_t { L_D, L_F, L_I, L_L, L_B, L_S, L_V, L_NONE };
Letter LetterOf(uint32_t t) {
    switch (t) {
    case eVMT_Double: return L_D;
    case eVMT_Float: return L_F;
    case eVMT_Int: return L_I;
    case eVMT_Long: return L_L;
    case eVMT_Bool: return L_B;
    case eVMT_String: return L_S;
    case eVMT_Var: return L_V;
    default: return L_NONE;
    }
}
bool IsNum(Letter l) { return l == L_D || l == L_I || l == L_L; }

class Verifier {
public:
    Verifier(const uint32_t* words, int32_t size, const VMVerifyTables& tab, VMVerifyFailure* fail, int64_t budget)
        : m_words(words), m_size(size), m_tab(tab), m_fail(fail) {
        m_budget = budget;
    }
    int64_t Cost() const { return m_cost; }

    bool Run(int32_t start);
    static void Forget() {
        s_block = Block();
    }
    // The next unit's block is taken as new; the storage stays for it unless
    // a big unit left it large.
    static void Invalidate() {
        if (s_block.boundary.capacity() > (1u << 20)) Forget();
        s_block.words = nullptr;
        s_block.size = -1;
    }
    bool Walk(int32_t start);

private:
    const uint32_t* m_words;
    int32_t m_size;
    VMVerifyTables m_tab;
    VMVerifyFailure* m_fail;
    // Per word of the block. Units of one block share the first two (and the
    // walk puts the others back as it found them), so verifying every unit
    // of a block costs its instructions once plus each unit's own walk.
    struct Block {
        const uint32_t* words = nullptr;
        int32_t size = -1;
        std::vector<uint8_t> boundary;  // an instruction starts here
        std::vector<uint8_t> target;    // a branch lands here
        std::vector<int32_t> label;     // index of the kept stack, -1 none
        std::vector<uint8_t> isLabel;   // paths may meet here
        // Walked as a plain instruction in the walk of this generation (a
        // new walk takes a new generation rather than clearing the array).
        std::vector<uint32_t> walked;
        uint32_t gen = 1;
        std::vector<int32_t> touched;
        // The walk's own storage, kept from unit to unit so that verifying
        // many small units does not allocate for each.
        std::vector<Stack> states;
        std::vector<int32_t> work;
        std::vector<uint8_t> queued;
        std::vector<int32_t> late;
        Stack st;
    };
    static Block s_block;
    Block& B = s_block;
    bool m_restart = false;
    std::vector<int32_t>& m_late = B.late;  // meeting points found during the walk
    void Touch(int32_t word) { B.touched.push_back(word); }
    void Reset();
    std::vector<Stack>& m_states = B.states;  // the first m_used are this walk's
    size_t m_used = 0;
    std::vector<int32_t>& m_work = B.work;
    std::vector<uint8_t>& m_queued = B.queued;
    Stack& m_st = B.st;
    int32_t m_bytes = 0;
    int64_t m_kept = 0;  // items in m_states
    // The walk's cost (instructions stepped, stack items compared, copied or
    // moved) may not pass the budget, so hostile code cannot make the check
    // run long: the budget grows with the code's size.
    int64_t m_cost = 0;
    int64_t m_budget = 0;
    bool Spend(int64_t n) {
        m_cost += n;
        return m_cost <= m_budget ||
               Fail(m_at, "the code is too costly to check (more than %lld steps)", (long long)m_budget);
    }
    int32_t m_at = 0;  // offset of the instruction being walked

    bool Fail(int32_t off, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool Boundary(int32_t off) const { return off >= 0 && off < m_size && !(off & 3) && B.boundary[off >> 2]; }
    bool Enqueue(int32_t off, const Stack& s);
    __attribute__((always_inline)) bool Pop(uint8_t cls, Item* out = nullptr);
    __attribute__((always_inline)) bool Push(uint8_t cls, bool known = false, int32_t value = 0);
    bool Branch(uint32_t w, const Stack& s);
    bool EndCheckOf(const Stack& st, const char* what);
    bool EndCheck(const char* what) { return EndCheckOf(m_st, what); }
    bool PopRefOperands(uint32_t w, bool hasOperand, int32_t* inst, bool* instKnown);
    bool CheckVariable(uint32_t ref);
    bool CheckInstance(uint32_t w, uint32_t ref);
    bool CheckFunction(int32_t f);
    bool MoveTop(int32_t top, int32_t below);
    bool Step(int32_t pc, uint32_t w, int32_t len, bool* falls);
    bool TypedArith(uint32_t w, uint32_t op);
    bool TypedBits(uint32_t w, uint32_t op);
    // Splits the stack at `bytes` below its top: the number of items above
    // the split, or -1 when the split falls inside an item.
    // -2 when the walk is over its budget.
    int32_t ItemsIn(int32_t bytes);
};

__attribute__((cold, noinline)) bool Verifier::Fail(int32_t off, const char* fmt, ...) {
    if (m_fail) {
        m_fail->offset = off;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(m_fail->reason, sizeof m_fail->reason, fmt, ap);
        va_end(ap);
    }
    return false;
}

bool Verifier::Enqueue(int32_t off, const Stack& s) {
    if (off == m_size) {
        // A branch to the end finishes the code like running past its last
        // instruction.
        return EndCheckOf(s, "the end of the code");
    }
    if (!Boundary(off)) return Fail(m_at, "branch target %d is not an instruction of the code", off);
    if (!B.isLabel[off >> 2]) {
        // A meeting point found late (a try position): the walk starts over
        // with it known, so every path into it is compared.
        B.isLabel[off >> 2] = 1;
        Touch(off >> 2);
        m_late.push_back(off >> 2);
        if (B.walked[off >> 2] == B.gen) {
            m_restart = true;
            return true;
        }
    }
    if (!Spend((int64_t)s.size() + 1)) return false;
    int32_t& l = B.label[off >> 2];
    if (l < 0) {
        m_kept += (int64_t)s.size();
        if (m_kept > kVMVerifyMaxKeptItems) return Fail(off, "the code keeps too deep a stack at too many places");
        Touch(off >> 2);
        l = (int32_t)m_used;
        if (m_used < m_states.size()) m_states[m_used] = s;
        else m_states.push_back(s);
        m_used++;
        m_queued.push_back(1);
        m_work.push_back(off);
        return true;
    }
    Stack& have = m_states[l];
    if (have.size() != s.size()) return Fail(off, "the stack holds %d items on one path and %d on another",
                                             (int)have.size(), (int)s.size());
    bool changed = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (have[i].cls != s[i].cls)
            return Fail(off, "item %d of the stack is %s on one path and %s on another", (int)i, ClsName(have[i].cls),
                        ClsName(s[i].cls));
        if (have[i].known && (!s[i].known || s[i].value != have[i].value)) {
            have[i].known = false;
            changed = true;
        }
    }
    if (changed && !m_queued[l]) {
        m_queued[l] = 1;
        m_work.push_back(off);
    }
    return true;
}

inline bool Verifier::Pop(uint8_t cls, Item* out) {
    if (cls == C_NONE) {
        if (out) *out = Item{C_NONE, false, 0};
        return true;
    }
    if (m_st.empty()) return Fail(m_at, "stack underflow: %s is taken from an empty stack", ClsName(cls));
    const Item it = m_st.back();
    if (it.cls != cls) return Fail(m_at, "%s is taken where the stack holds %s", ClsName(cls), ClsName(it.cls));
    m_st.pop_back();
    m_bytes -= ClsSize(cls);
    if (out) *out = it;
    return true;
}

inline bool Verifier::Push(uint8_t cls, bool known, int32_t value) {
    if (cls == C_NONE) return true;
    m_st.push_back(Item{cls, known, value});
    m_bytes += ClsSize(cls);
    if (m_bytes > kVMVerifyMaxDepth)
        return Fail(m_at, "the stack grows to %d bytes, more than %d", m_bytes, kVMVerifyMaxDepth);
    return true;
}

bool Verifier::Branch(uint32_t w, const Stack& s) {
    const int64_t target = (int64_t)m_at + 4 * (int64_t)VM_BranchDist(w);
    if (target < 0 || target > m_size) return Fail(m_at, "branch target %lld is outside the code", (long long)target);
    return Enqueue((int32_t)target, s);
}

// Code that ends at the bottom of a run hands the value on top of the stack
// to its caller as a whole value.
bool Verifier::EndCheckOf(const Stack& st, const char* what) {
    if (st.empty() || st.back().cls == C_V) return true;
    return Fail(m_at, "%s leaves %s on the stack where a value belongs", what, ClsName(st.back().cls));
}

int32_t Verifier::ItemsIn(int32_t bytes) {
    if (!Spend(bytes / 4)) return -2;
    int32_t n = 0, sum = 0;
    for (size_t i = m_st.size(); i > 0 && sum < bytes; i--, n++) {
        if (m_st[i - 1].cls == C_ENV) return -1;  // its size is not fixed
        sum += ClsSize(m_st[i - 1].cls);
    }
    return sum == bytes ? n : -1;
}

// Moves the top `top` bytes below the `below` bytes under them.
bool Verifier::MoveTop(int32_t top, int32_t below) {
    const int32_t a = ItemsIn(top);
    if (a == -2) return false;
    const int32_t b = ItemsIn(top + below);
    if (b == -2) return false;
    if (a < 0 || b < 0) return Fail(m_at, "a swap moves %d bytes past %d that do not fall on whole items", top, below);
    std::rotate(m_st.end() - b, m_st.end() - a, m_st.end());
    return true;
}

// The operand indices instructions carry, against the game's tables. These
// are the only checks of them: the loader's fix-ups write ids from the
// tables, and whatever a file left unpatched is caught here.
bool Verifier::CheckVariable(uint32_t ref) {
    const int32_t id = (int32_t)(ref & kVarIdMask);
    if (m_tab.builtinVars < 0 || m_tab.variables < 0) return true;
    if (id < 100000 ? id < m_tab.builtinVars : id - 100000 < m_tab.variables) return true;
    return Fail(m_at, "variable id %d is out of range (%d builtin, %d named)", id, m_tab.builtinVars, m_tab.variables);
}

// An instance code in the word's immediate: a special scope, an object, or
// (with 100000 added) an instance id, which only the running room knows.
bool Verifier::CheckInstance(uint32_t w, uint32_t ref) {
    if (!(ref & kVarInstImm) || (ref & kVarAdd100000)) return true;
    const int32_t inst = VM_Imm(w);
    if (inst < eInst_Static) return Fail(m_at, "instance code %d is not a scope", inst);
    if (inst >= 0 && m_tab.objects >= 0 && inst >= m_tab.objects)
        return Fail(m_at, "object index %d is out of range (%d objects)", inst, m_tab.objects);
    return true;
}

// A function number: a builtin, a script (from 100000), the indirect script
// call 499999, or an extension function (from 500000).
bool Verifier::CheckFunction(int32_t f) {
    bool ok;
    if (f < 0) ok = false;
    else if (f < 100000) ok = m_tab.builtins < 0 || f < m_tab.builtins;
    else if (f == 499999) ok = true;
    else if (f < 500000) ok = m_tab.scripts < 0 || f - 100000 < m_tab.scripts;
    else ok = m_tab.extensions < 0 || f - 500000 < m_tab.extensions;
    return ok || Fail(m_at, "function index %d is out of range", f);
}

// The index, instance and targets a variable reference takes off the stack.
bool Verifier::PopRefOperands(uint32_t w, bool hasOperand, int32_t* inst, bool* instKnown) {
    *instKnown = true;
    if (!hasOperand) {
        *inst = VM_Imm(w);
        return true;
    }
    const uint32_t ref = m_words[(m_at >> 2) + 1];
    // The argument scopes read the id as an argument number.
    const bool argScope = (ref & kVarInstImm) && !(ref & kVarAdd100000) &&
                          (VM_Imm(w) == eInst_ArgScope || VM_Imm(w) == eInst_Arg);
    if ((!argScope && !CheckVariable(ref)) || !CheckInstance(w, ref)) return false;
    const bool indexed = !(ref & kVarNoIndex) || (ref & kVarMultiDim);
    if (indexed && !Pop(C_R4)) return false;
    if (ref & kVarInstImm) {
        *inst = VM_Imm(w);
    } else {
        Item it{C_NONE, false, 0};
        if (!Pop(C_R4, &it)) return false;
        *inst = it.value;
        *instKnown = it.known;
    }
    if (!*instKnown) return true;
    if (ref & kVarAdd100000) *inst += 100000;
    if (*inst == eInst_StackTarget) return Pop(C_V);
    if (*inst == eInst_StackKeyed) return Pop(C_V) && Pop(C_V);
    return true;
}

bool Verifier::TypedArith(uint32_t w, uint32_t op) {
    const uint32_t t1 = VM_Type1(w), t2 = VM_Type2(w);
    if (!Pop(OperandCls(t1)) || !Pop(OperandCls(t2))) return false;
    Letter re = LetterOf(t1), le = LetterOf(t2);
    if (re == L_V || le == L_V) return Push(C_V);
    if (op != eOp_Add && op != eOp_Mul) {
        // Strings are read as numbers (or the handler raises an error).
        if (re == L_S) re = L_D;
        if (le == L_S) le = L_D;
    }
    if (re == L_F || le == L_F || re == L_B || le == L_B || re == L_NONE || le == L_NONE) return true;
    if (op == eOp_Add && (le == L_S || re == L_S)) {
        if (le == L_S && re == L_S) return Push(C_S);
        if (le == L_S) return true;
        return Push(le == L_I ? C_R4 : C_R8);
    }
    if (op == eOp_Mul && (le == L_S || re == L_S)) {
        if (re == L_S && (le == L_D || le == L_I)) return Push(C_S);
        return true;
    }
    if (!IsNum(le) || !IsNum(re)) return true;
    return Push(le == L_I && re == L_I ? C_R4 : C_R8);
}

bool Verifier::TypedBits(uint32_t w, uint32_t op) {
    const uint32_t t1 = VM_Type1(w), t2 = VM_Type2(w);
    if (!Pop(OperandCls(t1)) || !Pop(OperandCls(t2))) return false;
    Letter re = LetterOf(t1), le = LetterOf(t2);
    if (re == L_V || le == L_V) return Push(C_V);
    if (re == L_S) re = L_D;
    if (le == L_S) le = L_D;
    if (op == eOp_Shl || op == eOp_Shr) {
        if (!IsNum(le) || !IsNum(re)) return true;
        return Push(le == L_I && re == L_I ? C_R4 : C_R8);
    }
    if (le == L_B && re == L_B) return Push(C_R4);
    if ((le == L_B && re == L_D) || (le == L_D && re == L_B)) return op == eOp_Xor ? true : Push(C_R8);
    if (IsNum(le) && IsNum(re)) return Push(le == L_I && re == L_I ? C_R4 : C_R8);
    return true;
}

// Applies one instruction. *falls: whether the next instruction follows.
bool Verifier::Step(int32_t pc, uint32_t w, int32_t len, bool* falls) {
    const uint32_t op = VM_Op(w);
    const uint32_t t1 = VM_Type1(w), t2 = VM_Type2(w);
    const bool hasOp = (w & kOperandBit) != 0;
    const int32_t opBytes = len - 4;
    const uint32_t* operand = m_words + (pc >> 2) + 1;
    const uint32_t mode = (w >> 8) & 0xf;
    *falls = true;
    // Script-conversion modes read both operands as values; types that carry
    // none (but the undefined type) make the handler raise an error.
    auto scriptReadable = [](uint32_t t) { return t <= eVMT_String || t == eVMT_Undefined; };
    switch (op) {
    case eOp_Push: {
        switch (t1) {
        case eVMT_Double: case eVMT_Long: case eVMT_Float: case eVMT_Int: case eVMT_Bool: case eVMT_String:
            if (opBytes < (int32_t)g_VMOperandSize[t1]) return Fail(pc, "a push without its operand");
            if (t1 == eVMT_String && m_tab.strings >= 0 && (*operand >= (uint32_t)m_tab.strings))
                return Fail(pc, "string index %u is outside the string table (%d entries)", *operand, m_tab.strings);
            if (t1 == eVMT_Int) return Push(C_R4, true, (int32_t)*operand);
            return Push(OperandCls(t1));
        case eVMT_Error: return Push(C_R4, true, VM_Imm(w));
        case eVMT_DbgString: return Fail(pc, "a debugger string in game code");
        case eVMT_Var: {
            int32_t inst;
            bool known;
            if (!PopRefOperands(w, hasOp, &inst, &known)) return false;
            return Push(C_V);
        }
        default: return true;
        }
    }
    case eOp_PushLocal: case eOp_PushGlobal: case eOp_PushBuiltin:
        if (opBytes < 4) return Fail(pc, "a variable push without its operand");
        if (!CheckVariable(*operand)) return false;
        return Push(C_V);
    case eOp_PushI: return Push(C_R4, true, VM_Imm(w));
    case eOp_Pop: {
        if (t1 == eVMT_Error) {
            // Swap form: the top item(s) move below the next bytes, then bytes
            // are dropped.
            const int32_t n = g_VMStackSize[t2];
            const int32_t below = (int8_t)(w & 0xff) * 4;
            const int32_t moveBy = (int8_t)((w >> 8) & 0xff) * 4;
            if (n > 0 && below > 0 && !MoveTop(n, below)) return false;
            if (moveBy < 0) return Fail(pc, "a swap that uncovers %d bytes the code never pushed", -moveBy);
            if (moveBy > 0) {
                const int32_t k = ItemsIn(moveBy);
                if (k == -2) return false;
                if (k < 0) return Fail(pc, "a swap drops %d bytes that do not fall on whole items", moveBy);
                m_st.resize(m_st.size() - (size_t)k);
                m_bytes -= moveBy;
            }
            return true;
        }
        if ((w & 0xFFFFFF) == 0x55FFF9 && hasOp) {
            // The local fast path reads the reference on its own: it must
            // agree with the general one.
            const uint32_t ref = *operand;
            if (!(ref & kVarInstImm) || ((ref & kVarMultiDim) && (ref & kVarNoIndex)))
                return Fail(pc, "a malformed local variable reference");
        }
        if (t1 != eVMT_Int && t1 != eVMT_Var) {
            *falls = false;
            return true;
        }
        if (hasOp && opBytes < 4) return Fail(pc, "a pop without its operand");
        if (t1 == eVMT_Int) {
            const uint8_t c = OperandCls(t2);
            if (c == C_NONE) {
                *falls = false;
                return true;
            }
            if (!Pop(c)) return false;
        }
        int32_t inst;
        bool known;
        if (!PopRefOperands(w, hasOp, &inst, &known)) return false;
        if (t1 == eVMT_Var) {
            if (t2 == eVMT_Delete) {
                if (!known) return Fail(pc, "a delete whose instance is not known");
                if (inst == eInst_Local || inst == eInst_ArgScope) return Push(C_R4);
                return true;
            }
            const uint8_t c = OperandCls(t2);
            if (c == C_NONE) {
                if (t2 != eVMT_Undefined) *falls = false;
                return true;
            }
            return Pop(c);
        }
        return true;
    }
    case eOp_Dup: {
        const uint32_t imm = w & 0xffff;
        if (!(imm & 0x8000)) {
            if (t1 > eVMT_String) return true;
            const int32_t n = (int32_t)(imm & 0x7fff) + 1;
            const int32_t unit = t1 == eVMT_Var ? 16 : (t1 == eVMT_Double || t1 == eVMT_Long || t1 == eVMT_String) ? 8 : 4;
            const int32_t k = ItemsIn(n * unit);
            if (k == -2) return false;
            if (k < 0) return Fail(pc, "dup of %d bytes that the stack does not hold as whole items", n * unit);
            const size_t from = m_st.size() - (size_t)k;
            for (size_t i = from; i < m_st.size(); i++) {
                const uint8_t c = m_st[i].cls;
                const bool fits = t1 == eVMT_Var ? c == C_V : t1 == eVMT_String ? c == C_S : (c == C_R4 || c == C_R8);
                if (!fits) return Fail(pc, "dup copies %s as %s", ClsName(c), ClsName(OperandCls(t1)));
            }
            for (size_t i = from, e = m_st.size(); i < e; i++) {
                const Item it = m_st[i];
                if (!Push(it.cls, it.known, it.value)) return false;
            }
            return true;
        }
        int32_t unit;
        if (t1 == eVMT_Int) unit = 4;
        else if (t1 == eVMT_Var) unit = 16;
        else {
            if (t1 <= eVMT_String) *falls = false;
            return true;
        }
        const int32_t top = (int32_t)(imm & 0x7ff) * unit;
        const int32_t next = (int32_t)((imm >> 11) & 0xf) * unit;
        if (top <= 0 || next <= 0 || top > 2048 * 16) return true;
        return MoveTop(top, next);
    }
    case eOp_Conv: {
        // Handlers read their operands before they judge the types.
        Item it{C_NONE, false, 0};
        if (!Pop(OperandCls(t1), &it)) return false;
        if (mode & 3) {
            if (!scriptReadable(t1)) {
                *falls = false;
                return true;
            }
            return Push((mode & 1) ? C_R4 : C_V);
        }
        if (OperandCls(t1) == C_NONE || t2 > eVMT_String) {
            *falls = false;
            return true;
        }
        // Constants stay visible through int-to-value (the try hook's
        // positions arrive that way).
        const bool keep = it.known && (t1 == eVMT_Int) && (t2 == eVMT_Var || t2 == eVMT_Int);
        return Push(OperandCls(t2), keep, it.value);
    }
    case eOp_Mul: case eOp_Div: case eOp_Rem: case eOp_Mod: case eOp_Add: case eOp_Sub: {
        const bool script = (op == eOp_Add && (mode == 1 || mode == 2)) || (op != eOp_Rem && op != eOp_Add && mode == 1);
        if (script) {
            if (!Pop(OperandCls(t1)) || !Pop(OperandCls(t2))) return false;
            if (!scriptReadable(t1) || !scriptReadable(t2)) {
                *falls = false;
                return true;
            }
            return Push(C_V);
        }
        const size_t before = m_st.size();
        if (!TypedArith(w, op)) return false;
        // A typed operation that pushes nothing has raised its error.
        if (m_st.size() + (OperandCls(t1) != C_NONE) + (OperandCls(t2) != C_NONE) == before) *falls = false;
        return true;
    }
    case eOp_And: case eOp_Or: case eOp_Xor: case eOp_Shl: case eOp_Shr: {
        if (mode) {
            if (!Pop(OperandCls(t1)) || !Pop(OperandCls(t2))) return false;
            if (!scriptReadable(t1) || !scriptReadable(t2)) {
                *falls = false;
                return true;
            }
            return Push(C_V);
        }
        const size_t before = m_st.size();
        if (!TypedBits(w, op)) return false;
        if (m_st.size() + (OperandCls(t1) != C_NONE) + (OperandCls(t2) != C_NONE) == before) *falls = false;
        return true;
    }
    case eOp_Neg: case eOp_Not: {
        if (mode == 1 || mode == 2) {
            if (!Pop(OperandCls(t1))) return false;
            if (!scriptReadable(t1)) {
                *falls = false;
                return true;
            }
            return Push(op == eOp_Not && mode == 1 ? C_R4 : C_V);
        }
        const uint8_t c = OperandCls(t1);
        if (c == C_NONE) return true;
        if (!Pop(c)) return false;
        return Push(c == C_S ? (uint8_t)C_V : c);
    }
    case eOp_Set: {
        if (!Pop(OperandCls(t1)) || !Pop(OperandCls(t2))) return false;
        if (mode >= 7 && (!scriptReadable(t1) || !scriptReadable(t2))) {
            *falls = false;
            return true;
        }
        return Push(C_R4);
    }
    case eOp_B:
        *falls = false;
        return Branch(w, m_st);
    case eOp_BT: case eOp_BF:
        if (!Pop(C_R4)) return false;
        return Branch(w, m_st);
    case eOp_Call: {
        const int32_t argc = (int32_t)(w & 0xffff);
        if (t1 == eVMT_Int) {
            if (opBytes < 4) return Fail(pc, "a call without its function operand");
            const int32_t f = (int32_t)*operand;
            if (!CheckFunction(f)) return false;
            if (f == 499999 && argc < 1) {
                *falls = false;
                return true;
            }
            // The try hook's positions (catch, then finally) resume the code
            // with the stack as the call leaves it.
            Item a0{C_NONE, false, 0}, a1{C_NONE, false, 0};
            for (int32_t i = 0; i < argc; i++) {
                Item it{C_NONE, false, 0};
                if (!Pop(C_V, &it)) return false;
                if (i == 0) a0 = it;
                if (i == 1) a1 = it;
            }
            // The throw builtin never comes back: the code goes on at a
            // handler or not at all.
            if (f == m_tab.throwHook && m_tab.throwHook >= 0) {
                *falls = false;
                return true;
            }
            if (!Push(C_V)) return false;
            if (f == m_tab.tryHook && m_tab.tryHook >= 0) {
                for (const Item* it : {&a0, &a1}) {
                    if (it->cls != C_V || !it->known || it->value == -1) continue;
                    if (!Enqueue(it->value, m_st)) return false;
                }
            }
            return true;
        }
        if (t1 == eVMT_Var) {
            if (!Pop(C_V) || !Pop(C_V)) return false;
            for (int32_t i = 0; i < argc; i++)
                if (!Pop(C_V)) return false;
            return Push(C_V);
        }
        *falls = false;
        return true;
    }
    case eOp_PushEnv: {
        if (w & (1u << 23)) {
            if (!Pop(C_V)) return false;
        } else {
            Item it{C_NONE, false, 0};
            if (!Pop(C_R4, &it)) return false;
            if (it.known && it.value == eInst_StackTarget && !Pop(C_V)) return false;
        }
        if (!Push(C_ENV)) return false;
        return Branch(w, m_st);
    }
    case eOp_PopEnv: {
        if (m_st.empty() || m_st.back().cls != C_ENV) return Fail(pc, "popenv without a with block on the stack");
        if (((w >> 16) & 0xff) == 0xf0) return Pop(C_ENV);
        if (!Branch(w, m_st)) return false;
        return Pop(C_ENV);
    }
    case eOp_Ret: {
        *falls = false;
        const uint8_t c = OperandCls(t1);
        if (c != C_NONE) {
            if (m_st.empty()) return Fail(pc, "ret of %s from an empty stack", ClsName(c));
            if (m_st.back().cls != c) return Fail(pc, "ret of %s where the stack holds %s", ClsName(c), ClsName(m_st.back().cls));
        }
        return EndCheck("ret");
    }
    case eOp_Exit: *falls = false; return EndCheck("exit");
    case eOp_PopZ:
    case eOp_Break: {
        if ((w >> 24) != 0xff) return Pop(OperandCls(t1));
        switch (w & 0xffff) {
        case eBrk_PushRef:
            if (opBytes < 4) return Fail(pc, "pushref without its operand");
            // A function reference (the loader's fix-up marks it so).
            if ((*operand >> 24) == (uint32_t)(REFTYPE_SCRIPT & 0xff) && !CheckFunction((int32_t)(*operand & 0xffffff)))
                return false;
            return Push(C_V);
        case eBrk_IsNullish:
            if (m_st.empty() || m_st.back().cls != C_V) return Fail(pc, "isnullish without a value on the stack");
            return Push(C_R4);
        case eBrk_RestoreARef: case eBrk_SaveARef: case eBrk_SetStatic: return true;
        case eBrk_IsStaticOk: return Push(C_R4);
        case eBrk_SetOwner: return Pop(C_R4);
        case eBrk_PushAC: case eBrk_PushAF: return Pop(C_R4) && Pop(C_V) && Push(C_V);
        case eBrk_PopAF: return Pop(C_R4) && Pop(C_V) && Pop(C_V);
        case eBrk_ChkIndex:
            if (m_st.empty() || m_st.back().cls != C_R4) return Fail(pc, "chkindex without an index on the stack");
            return true;
        case 0: return true;
        default: *falls = false; return true;
        }
    }
    default: return true;
    }
}

Verifier::Block Verifier::s_block;

void Verifier::Reset() {
    for (int32_t i : B.touched) {
        B.label[i] = -1;
        B.isLabel[i] = B.target[i];
    }
    B.touched.clear();
    if (++B.gen == 0) {
        std::fill(B.walked.begin(), B.walked.end(), 0u);
        B.gen = 1;
    }
}

bool Verifier::Run(int32_t start) {
    if (m_size < 0 || (m_size & 3)) return Fail(0, "the code's length %d is not a whole number of words", m_size);
    const int32_t n = m_size >> 2;
    if (B.words != m_words || B.size != m_size) {
        B.words = m_words;
        B.size = m_size;
        B.boundary.assign((size_t)n + 1, 0);
        B.target.assign((size_t)n + 1, 0);
        B.label.assign((size_t)n + 1, -1);
        B.walked.assign((size_t)n + 1, 0);
        B.gen = 1;
        B.touched.clear();
        // Instruction starts as the decoder finds them (a walk from the
        // block's first word by the length rule); branch targets are meeting
        // points.
        int32_t last = 0;
        for (int32_t pc = 0; pc < m_size; pc += (int32_t)VM_InsnLength(m_words[pc >> 2])) {
            B.boundary[pc >> 2] = 1;
            last = pc;
            const uint32_t w = m_words[pc >> 2];
            const uint32_t op = VM_Op(w);
            if (op != eOp_B && op != eOp_BT && op != eOp_BF && op != eOp_PushEnv && op != eOp_PopEnv) continue;
            const int64_t t = (int64_t)pc + 4 * (int64_t)VM_BranchDist(w);
            if (t >= 0 && t < m_size && !(t & 3)) B.target[t >> 2] = 1;
        }
        B.isLabel = B.target;
        if (last + (int32_t)VM_InsnLength(m_words[last >> 2]) != m_size) {
            // The decoder refuses such a block as a whole.
            B.words = nullptr;
            return Fail(last, "the last instruction runs past the end of the code");
        }
    }
    if (!Boundary(start)) return Fail(start, "the code's start %d is not an instruction", start);
    m_late.clear();
    bool ok = true;
    do {
        Reset();
        m_restart = false;
        B.isLabel[start >> 2] = 1;
        Touch(start >> 2);
        for (int32_t i : m_late) B.isLabel[i] = 1;
        m_used = 0;
        m_kept = 0;
        m_queued.clear();
        m_work.clear();
        m_at = start;
        ok = Walk(start);
    } while (ok && m_restart);
    // Late meeting points stay known for the restarts only.
    Reset();
    return ok;
}

bool Verifier::Walk(int32_t start) {
    if (!Enqueue(start, Stack())) return false;
    while (!m_work.empty()) {
        if (m_restart) return true;
        int32_t pc = m_work.back();
        m_work.pop_back();
        const int32_t l = B.label[pc >> 2];
        m_queued[l] = 0;
        m_st = m_states[l];
        m_bytes = 0;
        for (const Item& it : m_st) m_bytes += ClsSize(it.cls);
        if (!Spend((int64_t)m_st.size())) return false;
        for (bool first = true;; first = false) {
            if (!first && B.isLabel[pc >> 2]) {
                if (!Enqueue(pc, m_st)) return false;
                break;
            }
            m_at = pc;
            B.walked[pc >> 2] = B.gen;
            const uint32_t w = m_words[pc >> 2];
            const int32_t len = (int32_t)VM_InsnLength(w);
            if (len > m_size - pc) return Fail(pc, "the instruction runs past the end of the code");
            if (!Spend(1)) return false;
            bool falls;
            if (!Step(pc, w, len, &falls)) return false;
            if (!falls) break;
            pc += len;
            if (pc >= m_size) {
                if (!EndCheck("the end of the code")) return false;
                break;
            }
        }
    }
    return true;
}

} // namespace

VMVerifyTables VM_VerifyTablesNow() {
    VMVerifyTables t;
    t.strings = Code_StringCount();
    t.builtins = g_BuiltinTable.count;
    t.scripts = Script_Count();
    t.extensions = (g_VMExtensionHooks.maxId ? g_VMExtensionHooks.maxId() : 0) + 1;
    t.builtinVars = g_VMVariableHooks.builtinCount ? g_VMVariableHooks.builtinCount() : 0;
    t.variables = std::max(VariableNames_Count(), VariableNames_OldCount());
    int32_t hook = -1;
    if (Builtin_Find("@@try_hook@@", &hook) && hook >= 0) t.tryHook = hook;
    if (Builtin_Find("@@throw@@", &hook) && hook >= 0) t.throwHook = hook;
    return t;
}

namespace {
// While set, the block arrays of the last call stay valid for the next (the
// blocks of one game image do not change while its records are verified).
bool s_sameImage = false;
} // namespace

namespace {
bool VerifyWithin(const uint32_t* words, int32_t size, int32_t start, const VMVerifyTables& tables,
                  VMVerifyFailure* fail, int64_t budget, int64_t* cost) {
    *cost = 0;
    if (size == 0) return true;
    if (!words) return false;
    if (!s_sameImage) Verifier::Invalidate();
    Verifier v(words, size, tables, fail, budget);
    const bool ok = v.Run(start);
    *cost = v.Cost();
    return ok;
}
} // namespace

bool VM_VerifyCode(const uint32_t* words, int32_t size, int32_t start, const VMVerifyTables& tables,
                   VMVerifyFailure* fail) {
    int64_t cost;
    const int64_t budget = kVMVerifyCostBase + kVMVerifyCostPerWord * (size > 0 ? size / 4 : 0);
    return VerifyWithin(words, size, start, tables, fail, budget, &cost);
}

bool VM_VerifyRecords(const VMVerifyTables& t, VMVerifyFailure* fail, const char** name) {
    // Records may share a block of code (each with its own start): the
    // budget is one for the whole game, from the distinct blocks' sizes; a
    // record that repeats another's block and start is walked once, and the
    // units are walked block by block, so each block's instructions are
    // found once however the records interleave.
    struct Key {
        const uint32_t* words;
        int32_t size, start, index;
        bool operator<(const Key& o) const {
            if (words != o.words) return words < o.words;
            if (size != o.size) return size < o.size;
            if (start != o.start) return start < o.start;
            return index < o.index;
        }
        bool Same(const Key& o) const { return words == o.words && size == o.size && start == o.start; }
    };
    const int32_t n = Code_RecordCount();
    std::vector<CodeRecordUnit> units((size_t)(n > 0 ? n : 0));
    std::vector<Key> keys;
    keys.reserve(units.size());
    for (int32_t i = 0; i < n; i++) {
        CodeRecordUnit& u = units[(size_t)i];
        if (Code_ReadRecord(i, &u) && u.words && u.size > 0) keys.push_back(Key{u.words, u.size, u.start, i});
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.Same(b); }),
               keys.end());
    int64_t budget = kVMVerifyCostBase;
    for (size_t k = 0; k < keys.size(); k++)
        if (k == 0 || keys[k].words != keys[k - 1].words || keys[k].size != keys[k - 1].size)
            budget += kVMVerifyCostPerWord * (keys[k].size / 4);
    Verifier::Forget();
    s_sameImage = true;
    bool ok = true;
    for (const Key& k : keys) {
        int64_t cost;
        if (!VerifyWithin(k.words, k.size, k.start, t, fail, budget, &cost)) {
            const char* unitName = units[(size_t)k.index].name;
            if (name) *name = unitName ? unitName : "<unnamed>";
            ok = false;
            break;
        }
        budget -= cost;
    }
    s_sameImage = false;
    Verifier::Forget();
    return ok;
}
