// The rigid-body library opened on the first physics call instead of at
// start-up. Linked normally it would bring the shared C++ runtime with it, and
// relocating that runtime is most of what the dynamic loader does before a
// program that never uses physics runs. The runtime's references to the
// library's functions land on small hidden trampolines defined here: each
// jumps through its slot, which first holds a binder that opens the library,
// looks the real function up, stores it in the slot and continues into it with
// every argument register intact. The library's classes whose virtual tables
// or type descriptions the runtime's code names directly (shapes built in
// place, the contact filter, the joints the checked casts of sanitizer builds
// describe) get local copies whose entries are the trampolines; the library
// itself keeps using its own. Using a function not listed here fails at link
// time with its name, which then belongs in the list.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {
constexpr const char* kBox2dName = "libbox2d.so.2";

std::once_flag s_opened;
void* s_handle;

void* OpenBox2d() {
    std::call_once(s_opened, [] {
        s_handle = dlopen(kBox2dName, RTLD_NOW | RTLD_LOCAL);
        if (!s_handle) std::fprintf(stderr, "Cannot open %s: %s\n", kBox2dName, dlerror());
    });
    return s_handle;
}
}  // namespace

// Called by the binder with the slot {target, symbol name} of a trampoline;
// returns the function the trampoline continues into. Without the library
// physics cannot go on, so the process ends with the reason.
extern "C" __attribute__((visibility("hidden"), used)) void* kn_box2d_bind(void** slot) {
    const char* name = static_cast<const char*>(slot[1]);
    void* h = OpenBox2d();
    void* fn = h ? dlsym(h, name) : nullptr;
    if (!fn) {
        std::fprintf(stderr, "Cannot find %s in %s\n", name, kBox2dName);
        std::abort();
    }
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    return fn;
}

// The implicit destructors of the shape classes and of the contact filter do
// nothing; the deleting forms free with the unsized operator, as the
// library's do.
extern "C" __attribute__((visibility("hidden"), used)) void kn_box2d_trivial_dtor(void*) {}
extern "C" __attribute__((visibility("hidden"), used)) void kn_box2d_trivial_delete(void* p) { ::operator delete(p); }

// Every function of the library the runtime calls or its local virtual
// tables hold, by symbol name.
#define KN_BOX2D_FUNCTIONS(F) \
    F(_Z18b2AngularStiffnessRfS_ffPK6b2BodyS2_)                                          \
    F(_ZN6b2Body13CreateFixtureEPK12b2FixtureDef)                                        \
    F(_ZN6b2Body14DestroyFixtureEP9b2Fixture)                                            \
    F(_ZN6b2Body13ResetMassDataEv)                                                       \
    F(_ZN6b2Body10SetEnabledEb)                                                          \
    F(_ZN6b2Body16SetFixedRotationEb)                                                    \
    F(_ZN6b2Body11SetMassDataEPK10b2MassData)                                            \
    F(_ZN6b2Body12SetTransformERK6b2Vec2f)                                               \
    F(_ZN6b2Body7SetTypeE10b2BodyType)                                                   \
    F(_ZN12b2ChainShape5ClearEv)                                                         \
    F(_ZNK12b2ChainShape5CloneEP16b2BlockAllocator)                                      \
    F(_ZNK12b2ChainShape11ComputeAABBEP6b2AABBRK11b2Transformi)                          \
    F(_ZNK12b2ChainShape11ComputeMassEP10b2MassDataf)                                    \
    F(_ZN12b2ChainShape11CreateChainEPK6b2Vec2iRS1_S3_)                                  \
    F(_ZN12b2ChainShape10CreateLoopEPK6b2Vec2i)                                          \
    F(_ZNK12b2ChainShape13GetChildCountEv)                                               \
    F(_ZNK12b2ChainShape7RayCastEP15b2RayCastOutputRK14b2RayCastInputRK11b2Transformi)   \
    F(_ZNK12b2ChainShape9TestPointERK11b2TransformRK6b2Vec2)                             \
    F(_ZN12b2ChainShapeD0Ev)                                                             \
    F(_ZN12b2ChainShapeD1Ev)                                                             \
    F(_ZNK13b2CircleShape5CloneEP16b2BlockAllocator)                                     \
    F(_ZNK13b2CircleShape11ComputeAABBEP6b2AABBRK11b2Transformi)                         \
    F(_ZNK13b2CircleShape11ComputeMassEP10b2MassDataf)                                   \
    F(_ZNK13b2CircleShape13GetChildCountEv)                                              \
    F(_ZNK13b2CircleShape7RayCastEP15b2RayCastOutputRK14b2RayCastInputRK11b2Transformi)  \
    F(_ZNK13b2CircleShape9TestPointERK11b2TransformRK6b2Vec2)                            \
    F(_ZN15b2ContactFilter13ShouldCollideEP9b2FixtureS1_)                                \
    F(_Z10b2DistanceP16b2DistanceOutputP14b2SimplexCachePK15b2DistanceInput)             \
    F(_ZN15b2DistanceJoint9SetLengthEf)                                                  \
    F(_ZN15b2DistanceJoint12SetMaxLengthEf)                                              \
    F(_ZN18b2DistanceJointDef10InitializeEP6b2BodyS1_RK6b2Vec2S4_)                       \
    F(_ZN15b2DistanceProxy3SetEPK7b2Shapei)                                              \
    F(_ZN15b2DistanceProxy3SetEPK6b2Vec2if)                                              \
    F(_ZN6b2Draw8SetFlagsEj)                                                             \
    F(_ZN6b2DrawC2Ev)                                                                    \
    F(_ZNK11b2EdgeShape5CloneEP16b2BlockAllocator)                                       \
    F(_ZNK11b2EdgeShape11ComputeAABBEP6b2AABBRK11b2Transformi)                           \
    F(_ZNK11b2EdgeShape11ComputeMassEP10b2MassDataf)                                     \
    F(_ZNK11b2EdgeShape13GetChildCountEv)                                                \
    F(_ZNK11b2EdgeShape7RayCastEP15b2RayCastOutputRK14b2RayCastInputRK11b2Transformi)    \
    F(_ZN11b2EdgeShape11SetTwoSidedERK6b2Vec2S2_)                                        \
    F(_ZNK11b2EdgeShape9TestPointERK11b2TransformRK6b2Vec2)                              \
    F(_ZN9b2Fixture8RefilterEv)                                                          \
    F(_ZNK15b2FrictionJoint11GetMaxForceEv)                                              \
    F(_ZNK15b2FrictionJoint12GetMaxTorqueEv)                                             \
    F(_ZN15b2FrictionJoint11SetMaxForceEf)                                               \
    F(_ZN15b2FrictionJoint12SetMaxTorqueEf)                                              \
    F(_ZN18b2FrictionJointDef10InitializeEP6b2BodyS1_RK6b2Vec2)                          \
    F(_Z17b2LinearStiffnessRfS_ffPK6b2BodyS2_)                                           \
    F(_ZNK14b2PolygonShape5CloneEP16b2BlockAllocator)                                    \
    F(_ZNK14b2PolygonShape11ComputeAABBEP6b2AABBRK11b2Transformi)                        \
    F(_ZNK14b2PolygonShape11ComputeMassEP10b2MassDataf)                                  \
    F(_ZNK14b2PolygonShape13GetChildCountEv)                                             \
    F(_ZNK14b2PolygonShape7RayCastEP15b2RayCastOutputRK14b2RayCastInputRK11b2Transformi) \
    F(_ZN14b2PolygonShape3SetEPK6b2Vec2i)                                                \
    F(_ZN14b2PolygonShape8SetAsBoxEff)                                                   \
    F(_ZNK14b2PolygonShape9TestPointERK11b2TransformRK6b2Vec2)                           \
    F(_ZN16b2PrismaticJoint11EnableMotorEb)                                              \
    F(_ZNK16b2PrismaticJoint13GetJointSpeedEv)                                           \
    F(_ZNK16b2PrismaticJoint19GetJointTranslationEv)                                     \
    F(_ZNK16b2PrismaticJoint13GetMotorForceEf)                                           \
    F(_ZN16b2PrismaticJoint16SetMaxMotorForceEf)                                         \
    F(_ZN16b2PrismaticJoint13SetMotorSpeedEf)                                            \
    F(_ZN19b2PrismaticJointDef10InitializeEP6b2BodyS1_RK6b2Vec2S4_)                      \
    F(_ZNK13b2PulleyJoint16GetGroundAnchorAEv)                                           \
    F(_ZNK13b2PulleyJoint16GetGroundAnchorBEv)                                           \
    F(_ZNK13b2PulleyJoint10GetLengthAEv)                                                 \
    F(_ZNK13b2PulleyJoint10GetLengthBEv)                                                 \
    F(_ZN16b2PulleyJointDef10InitializeEP6b2BodyS1_RK6b2Vec2S4_S4_S4_f)                  \
    F(_ZN15b2RevoluteJoint11EnableLimitEb)                                               \
    F(_ZN15b2RevoluteJoint11EnableMotorEb)                                               \
    F(_ZNK15b2RevoluteJoint13GetJointAngleEv)                                            \
    F(_ZNK15b2RevoluteJoint13GetLowerLimitEv)                                            \
    F(_ZNK15b2RevoluteJoint14GetMotorTorqueEf)                                           \
    F(_ZNK15b2RevoluteJoint13GetUpperLimitEv)                                            \
    F(_ZNK15b2RevoluteJoint14IsLimitEnabledEv)                                           \
    F(_ZN15b2RevoluteJoint9SetLimitsEff)                                                 \
    F(_ZN15b2RevoluteJoint17SetMaxMotorTorqueEf)                                         \
    F(_ZN15b2RevoluteJoint13SetMotorSpeedEf)                                             \
    F(_ZN18b2RevoluteJointDef10InitializeEP6b2BodyS1_RK6b2Vec2)                          \
    F(_Z13b2TestOverlapPK7b2ShapeiS1_iRK11b2TransformS4_)                                \
    F(_ZN14b2WeldJointDef10InitializeEP6b2BodyS1_RK6b2Vec2)                              \
    F(_ZN12b2WheelJoint11EnableMotorEb)                                                  \
    F(_ZNK12b2WheelJoint19GetJointLinearSpeedEv)                                         \
    F(_ZNK12b2WheelJoint19GetJointTranslationEv)                                         \
    F(_ZNK12b2WheelJoint14GetMotorTorqueEf)                                              \
    F(_ZN12b2WheelJoint10SetDampingEf)                                                   \
    F(_ZN12b2WheelJoint17SetMaxMotorTorqueEf)                                            \
    F(_ZN12b2WheelJoint13SetMotorSpeedEf)                                                \
    F(_ZN12b2WheelJoint12SetStiffnessEf)                                                 \
    F(_ZN15b2WheelJointDef10InitializeEP6b2BodyS1_RK6b2Vec2S4_)                          \
    F(_ZN7b2World11ClearForcesEv)                                                        \
    F(_ZN7b2World10CreateBodyEPK9b2BodyDef)                                              \
    F(_ZN7b2World11CreateJointEPK10b2JointDef)                                           \
    F(_ZN7b2World9DebugDrawEv)                                                           \
    F(_ZN7b2World11DestroyBodyEP6b2Body)                                                 \
    F(_ZN7b2World12DestroyJointEP7b2Joint)                                               \
    F(_ZNK7b2World9QueryAABBEP15b2QueryCallbackRK6b2AABB)                                \
    F(_ZN7b2World16SetContactFilterEP15b2ContactFilter)                                  \
    F(_ZN7b2World18SetContactListenerEP17b2ContactListener)                              \
    F(_ZN7b2World12SetDebugDrawEP6b2Draw)                                                \
    F(_ZN7b2World4StepEfii)                                                              \
    F(_ZN7b2WorldC1ERK6b2Vec2)                                                           \
    F(_ZN7b2WorldD1Ev)                                                                   \
    F(_ZN15b2WorldManifold10InitializeEPK10b2ManifoldRK11b2TransformfS5_f)

// Trampoline: jump through the slot; the slot starts at the lazy entry right
// after it, which hands the slot to the binder.
#define KN_BOX2D_TRAMPOLINE(sym)                                                  \
    ".globl " #sym "\n.hidden " #sym "\n.type " #sym ",@function\n.p2align 4\n"   \
    #sym ":\n\tjmp *.Lslot_" #sym "(%rip)\n"                                      \
    ".Llazy_" #sym ":\n\tlea .Lslot_" #sym "(%rip), %r11\n\tjmp .Lkn_box2d_binder\n" \
    ".size " #sym ", .-" #sym "\n"
#define KN_BOX2D_SLOT(sym) ".Lslot_" #sym ":\n\t.quad .Llazy_" #sym ", .Lname_" #sym "\n"
#define KN_BOX2D_NAME(sym) ".Lname_" #sym ":\n\t.asciz \"" #sym "\"\n"

// The binder keeps the six integer and eight vector argument registers and
// %rax, and the stack aligned for the call (entered with the caller's return
// address on top, seven pushes and 128 bytes leave it 16-byte aligned).
asm(".pushsection .text\n"
    ".p2align 4\n"
    ".Lkn_box2d_binder:\n"
    "\tpush %rdi\n\tpush %rsi\n\tpush %rdx\n\tpush %rcx\n\tpush %r8\n\tpush %r9\n\tpush %rax\n"
    "\tsub $128, %rsp\n"
    "\tmovdqu %xmm0, 0(%rsp)\n\tmovdqu %xmm1, 16(%rsp)\n\tmovdqu %xmm2, 32(%rsp)\n\tmovdqu %xmm3, 48(%rsp)\n"
    "\tmovdqu %xmm4, 64(%rsp)\n\tmovdqu %xmm5, 80(%rsp)\n\tmovdqu %xmm6, 96(%rsp)\n\tmovdqu %xmm7, 112(%rsp)\n"
    "\tmov %r11, %rdi\n"
    "\tcall kn_box2d_bind\n"
    "\tmov %rax, %r11\n"
    "\tmovdqu 0(%rsp), %xmm0\n\tmovdqu 16(%rsp), %xmm1\n\tmovdqu 32(%rsp), %xmm2\n\tmovdqu 48(%rsp), %xmm3\n"
    "\tmovdqu 64(%rsp), %xmm4\n\tmovdqu 80(%rsp), %xmm5\n\tmovdqu 96(%rsp), %xmm6\n\tmovdqu 112(%rsp), %xmm7\n"
    "\tadd $128, %rsp\n"
    "\tpop %rax\n\tpop %r9\n\tpop %r8\n\tpop %rcx\n\tpop %rdx\n\tpop %rsi\n\tpop %rdi\n"
    "\tjmp *%r11\n"
    KN_BOX2D_FUNCTIONS(KN_BOX2D_TRAMPOLINE)
    ".popsection\n"
    ".pushsection .data\n.p2align 3\n"
    KN_BOX2D_FUNCTIONS(KN_BOX2D_SLOT)
    ".popsection\n"
    ".pushsection .rodata\n"
    KN_BOX2D_FUNCTIONS(KN_BOX2D_NAME)
    ".popsection\n");

// Type descriptions: a root class, or a class with one public base. Their
// names are what type comparisons across libraries go by.
#define KN_BOX2D_OBJECT(sym) ".globl " #sym "\n.hidden " #sym "\n.type " #sym ",@object\n.p2align 3\n" #sym ":\n"
#define KN_BOX2D_ROOT_TYPE(cls)                                                           \
    KN_BOX2D_OBJECT(_ZTI##cls)                                                            \
    "\t.quad _ZTVN10__cxxabiv117__class_type_infoE+16, .Ltypename_" #cls "\n"             \
    ".size _ZTI" #cls ", .-_ZTI" #cls "\n"
#define KN_BOX2D_DERIVED_TYPE(cls, base)                                                  \
    KN_BOX2D_OBJECT(_ZTI##cls)                                                            \
    "\t.quad _ZTVN10__cxxabiv120__si_class_type_infoE+16, .Ltypename_" #cls ", _ZTI" #base "\n" \
    ".size _ZTI" #cls ", .-_ZTI" #cls "\n"
#define KN_BOX2D_TYPENAME(cls) ".Ltypename_" #cls ":\n\t.asciz \"" #cls "\"\n"

// Virtual tables of the shapes: destructor pair, then the shape interface
// in declaration order.
#define KN_BOX2D_SHAPE_VTABLE(cls, dtor, del)                                                             \
    KN_BOX2D_OBJECT(_ZTV##cls)                                                                          \
    "\t.quad 0, _ZTI" #cls ", " dtor ", " del "\n"                                                      \
    "\t.quad _ZNK" #cls "5CloneEP16b2BlockAllocator, _ZNK" #cls "13GetChildCountEv\n"                  \
    "\t.quad _ZNK" #cls "9TestPointERK11b2TransformRK6b2Vec2\n"                                         \
    "\t.quad _ZNK" #cls "7RayCastEP15b2RayCastOutputRK14b2RayCastInputRK11b2Transformi\n"                 \
    "\t.quad _ZNK" #cls "11ComputeAABBEP6b2AABBRK11b2Transformi, _ZNK" #cls "11ComputeMassEP10b2MassDataf\n" \
    ".size _ZTV" #cls ", .-_ZTV" #cls "\n"

asm(".pushsection .data.rel.ro,\"aw\"\n"
    KN_BOX2D_ROOT_TYPE(7b2Shape)
    KN_BOX2D_DERIVED_TYPE(14b2PolygonShape, 7b2Shape)
    KN_BOX2D_DERIVED_TYPE(13b2CircleShape, 7b2Shape)
    KN_BOX2D_DERIVED_TYPE(11b2EdgeShape, 7b2Shape)
    KN_BOX2D_DERIVED_TYPE(12b2ChainShape, 7b2Shape)
    KN_BOX2D_ROOT_TYPE(7b2Joint)
    KN_BOX2D_DERIVED_TYPE(15b2DistanceJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(15b2FrictionJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(11b2GearJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(16b2PrismaticJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(13b2PulleyJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(15b2RevoluteJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(11b2WeldJoint, 7b2Joint)
    KN_BOX2D_DERIVED_TYPE(12b2WheelJoint, 7b2Joint)
    KN_BOX2D_ROOT_TYPE(15b2ContactFilter)
    KN_BOX2D_SHAPE_VTABLE(14b2PolygonShape, "kn_box2d_trivial_dtor", "kn_box2d_trivial_delete")
    KN_BOX2D_SHAPE_VTABLE(13b2CircleShape, "kn_box2d_trivial_dtor", "kn_box2d_trivial_delete")
    KN_BOX2D_SHAPE_VTABLE(11b2EdgeShape, "kn_box2d_trivial_dtor", "kn_box2d_trivial_delete")
    KN_BOX2D_SHAPE_VTABLE(12b2ChainShape, "_ZN12b2ChainShapeD1Ev", "_ZN12b2ChainShapeD0Ev")
    KN_BOX2D_OBJECT(_ZTV15b2ContactFilter)
    "\t.quad 0, _ZTI15b2ContactFilter, kn_box2d_trivial_dtor, kn_box2d_trivial_delete\n"
    "\t.quad _ZN15b2ContactFilter13ShouldCollideEP9b2FixtureS1_\n"
    ".size _ZTV15b2ContactFilter, .-_ZTV15b2ContactFilter\n"
    ".popsection\n"
    ".pushsection .rodata\n"
    KN_BOX2D_TYPENAME(7b2Shape) KN_BOX2D_TYPENAME(14b2PolygonShape) KN_BOX2D_TYPENAME(13b2CircleShape)
    KN_BOX2D_TYPENAME(11b2EdgeShape) KN_BOX2D_TYPENAME(12b2ChainShape) KN_BOX2D_TYPENAME(7b2Joint)
    KN_BOX2D_TYPENAME(15b2DistanceJoint) KN_BOX2D_TYPENAME(15b2FrictionJoint) KN_BOX2D_TYPENAME(11b2GearJoint)
    KN_BOX2D_TYPENAME(16b2PrismaticJoint) KN_BOX2D_TYPENAME(13b2PulleyJoint) KN_BOX2D_TYPENAME(15b2RevoluteJoint)
    KN_BOX2D_TYPENAME(11b2WeldJoint) KN_BOX2D_TYPENAME(12b2WheelJoint) KN_BOX2D_TYPENAME(15b2ContactFilter)
    ".popsection\n");
