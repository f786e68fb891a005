// Warns about instance references held by persistent managed instances that
// the next saved state would drop (their target is not a live managed
// instance). It changes nothing.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <vector>

class CInstance;
class ZQObjectBase;
struct RValue;
struct ScriptArray;

class RollbackRefWalker {
public:
    explicit RollbackRefWalker(const std::vector<CInstance*>& instances);
    void CheckInstance(CInstance* inst);
    void CheckValue(CInstance* inst, int32_t varId, const RValue* v);
    void CheckArray(CInstance* inst, int32_t varId, ScriptArray* a);
    void CheckStruct(CInstance* inst, const RValue* v);

private:
    void CheckMembers(CInstance* inst, ZQObjectBase* obj);
    std::unordered_set<int32_t> m_ids;
    std::unordered_set<const void*> m_walked;
    int32_t m_depth = 0;
};
