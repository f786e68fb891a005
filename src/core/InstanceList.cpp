// The intrusive doubly linked list of instances: link, unlink, move,
// drain and the consistency check.
#include "core/InstanceList.h"

#include "core/Console.h"

// Keeps instances in circular doubly linked lists without allocating or searching: the links sit
// in a node inside each instance, and the list's own head closes the ring, so linking and
// unlinking need no special case for an empty list or an end. Instance and node pointers are
// turned into each other by nodeOffset, which must be set before instances go in or come out. A
// node's owner tells whether it is linked, and Unlink uses it to lower the count of the list that
// really holds the node, whichever list the caller is working on.
InstanceList g_ActiveInstanceList = {{&g_ActiveInstanceList.head, &g_ActiveInstanceList.head, nullptr}, 0, 0};

namespace {
inline InstanceListNode* NodeOf(const InstanceList* list, CInstance* inst) {
    return reinterpret_cast<InstanceListNode*>(reinterpret_cast<char*>(inst) + list->nodeOffset);
}
inline CInstance* InstanceOf(const InstanceList* list, InstanceListNode* node) {
    return reinterpret_cast<CInstance*>(reinterpret_cast<char*>(node) - list->nodeOffset);
}
void Unlink(InstanceListNode* n) {
    // Without an owner the neighbours are not touched, so unlinking a node a second time leaves
    // links and counts as they were.
    if (n->owner) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        --n->owner->count;
    }
    n->next = n->prev = n;
    n->owner = nullptr;
}
}  // namespace

void InstanceList_Init(InstanceList* list, size_t nodeOffset) {
    list->head.next = list->head.prev = &list->head;
    list->head.owner = nullptr;
    list->nodeOffset = nodeOffset;
    list->count = 0;
}

void InstanceListNode_Init(InstanceListNode* node) {
    node->next = node->prev = node;
    node->owner = nullptr;
}

void InstanceList_Clear(InstanceList* list) {
    InstanceListNode* n = list->head.next;
    while (n && n != &list->head) {
        // The successor is read first because the next line makes n point at itself.
        InstanceListNode* next = n->next;
        n->next = n->prev = n;
        n->owner = nullptr;
        n = next;
    }
    list->head.next = list->head.prev = &list->head;
    list->count = 0;
}

bool InstanceList_MoveToEnd(InstanceList* list, CInstance* inst) {
    if (!inst) return false;
    InstanceListNode* n = NodeOf(list, inst);
    bool wasLinked = n->owner != nullptr;
    // Unlinking comes before head.prev is read: for an instance that is already last, head.prev
    // would be n itself. Within one list of three the count goes 3, 2, 3.
    Unlink(n);
    n->prev = list->head.prev;
    n->next = &list->head;
    list->head.prev->next = n;
    list->head.prev = n;
    n->owner = list;
    ++list->count;
    return wasLinked;
}

bool InstanceList_MoveToFront(InstanceList* list, CInstance* inst) {
    if (!inst) return false;
    InstanceListNode* n = NodeOf(list, inst);
    bool wasLinked = n->owner != nullptr;
    Unlink(n);
    n->next = list->head.next;
    n->prev = &list->head;
    list->head.next->prev = n;
    list->head.next = n;
    n->owner = list;
    ++list->count;
    return wasLinked;
}

CInstance* InstanceList_PopFront(InstanceList* list) {
    InstanceListNode* n = list->head.next;
    if (!n || n == &list->head) return nullptr;
    Unlink(n);
    return InstanceOf(list, n);
}

void InstanceList_Remove(CInstance* inst, size_t nodeOffset) {
    if (!inst) return;
    Unlink(reinterpret_cast<InstanceListNode*>(reinterpret_cast<char*>(inst) + nodeOffset));
}

int32_t InstanceList_Count(const InstanceList* list) {
    int32_t c = 0;
    // Walks the links instead of returning the count field, so InstanceList_Check tests the ring
    // itself.
    for (const InstanceListNode* n = list->head.next; n && n != &list->head; n = n->next) ++c;
    return c;
}

int32_t InstanceList_Drain(InstanceList* list, CInstance** out) {
    int32_t c = 0;
    while (list->head.next != &list->head) {
        InstanceListNode* n = list->head.next;
        out[c++] = InstanceOf(list, n);
        Unlink(n);
    }
    return c;
}

bool InstanceList_Check(const InstanceList* list, int32_t expected) {
    int32_t c = InstanceList_Count(list);
    if (c == expected) {
        g_pConsole->Output("CheckInstances %d is okay\n", c);
        return true;
    }
    g_pConsole->Output("CheckInstances %d is bad!!\n", c);
    return false;
}
