// Turns a target value (self, other, all, global, an instance id or an
// object index) into the sequence of instances it designates. Candidates are
// yielded whatever their flags; callers skip those they do not want.
#pragma once
#include <cstdint>

class CInstance;
class CObject;

struct InstanceIterator {
    void* node = nullptr;            // mode 0: position in the object's with-descendants list
    CInstance* allCursor = nullptr;  // mode -2
    CInstance* scanCursor = nullptr; // mode 3
    CObject* object = nullptr;
    CInstance* single = nullptr;     // mode -1
    int32_t target = 0;
    int32_t mode = -1;  // -1 single, -2 all, 0 object list, 1 object changes, 2 activations, 3 deactivated list
    int32_t position = 0;
    bool scanDeactivated = false;

    static void Begin(InstanceIterator* it, int32_t target, CInstance* self, CInstance* other, bool scanDeactivated);
    static CInstance* Current(InstanceIterator* it);
    // Current, passing over what is not an instance: self, other or global
    // may name a struct or the global object, which have none of an
    // instance's fields. For callers that use what they get as instances.
    static CInstance* CurrentInstance(InstanceIterator* it);
    static void Next(InstanceIterator* it);
};
