// Intrusive doubly linked list of instances: a three-word node inside each
// instance (next, previous, owner; owner is the list while linked) and a list
// head whose next and previous point at itself when empty.
#pragma once
#include <cstddef>
#include <cstdint>

class CInstance;
struct InstanceList;

struct InstanceListNode {
    InstanceListNode* next;
    InstanceListNode* prev;
    InstanceList* owner;
};

struct InstanceList {
    InstanceListNode head;
    size_t nodeOffset;  // position of the node inside an instance
    int32_t count;
};

// The active-instance list; its node offset is set by the instance module.
extern InstanceList g_ActiveInstanceList;

void InstanceList_Init(InstanceList* list, size_t nodeOffset);
// A node that is in no list (points at itself, no owner).
void InstanceListNode_Init(InstanceListNode* node);
// Unlinks every node (each then points at itself with no owner).
void InstanceList_Clear(InstanceList* list);
// Unlinks the instance's node when linked (in any list) and appends it;
// answers whether it was linked before.
bool InstanceList_MoveToEnd(InstanceList* list, CInstance* inst);
// The same, linking it as the new first element.
bool InstanceList_MoveToFront(InstanceList* list, CInstance* inst);
// Unlinks the first instance and answers it (null when empty).
CInstance* InstanceList_PopFront(InstanceList* list);
// Unlinks the instance's node from whatever list holds it.
void InstanceList_Remove(CInstance* inst, size_t nodeOffset);
int32_t InstanceList_Count(const InstanceList* list);
// Writes every linked instance into out (room for Count entries) while
// unlinking it; answers the number written.
int32_t InstanceList_Drain(InstanceList* list, CInstance** out);
// Counts the list and reports "CheckInstances %d is okay" or "... is bad!!".
bool InstanceList_Check(const InstanceList* list, int32_t expected);
