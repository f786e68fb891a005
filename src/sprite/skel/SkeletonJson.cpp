// The skeleton JSON reader (see SkeletonJson.h and docs/skeleton-format.md).
#include "sprite/skel/SkeletonJson.h"

#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "sprite/skel/SkelAnimation.h"

namespace skel {

namespace {
// Turns skeleton JSON text into a SkeletonData, or into a null result with a message in error.
// ReadSkeletonData parses the text with json-c and hands the tree to a Reader, which walks it
// section by section: bones, slots, skins, linked meshes, constraints, events, animations. That
// order matters, because later sections refer to earlier ones by name and the names are resolved
// at once to pointers or indices. The small typed getters treat a missing or null key as its
// default and throw Failure on a wrong type. ReadSkeletonData catches it, so a partly filled
// skeleton does not reach the caller.
constexpr int kMaxDepth = 64;

// Thrown by Fail and caught in ReadSkeletonData, which copies what into error. It does not derive
// from std::exception, so a handler for that type would miss it.
struct Failure {
    std::string what;
};

// The noreturn mark lets functions such as ModeOf and BlendOf end in Fail without a return value.
[[noreturn]] void Fail(const std::string& what) { throw Failure{what}; }

// Returns a borrowed pointer that lives as long as the tree. Anything that is not an object acts
// as if it had no keys, so a bone entry that is a bare number ends up as a bone without a name and
// is refused there.
json_object* Get(json_object* o, const char* key) {
    json_object* v = nullptr;
    if (o && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, key, &v)) return v;
    return nullptr;
}

// The number at key, or null when the key is missing or null; anything
// else there fails the read.
json_object* NumberAt(json_object* o, const char* key) {
    json_object* v = Get(o, key);
    if (!v || json_object_is_type(v, json_type_null)) return nullptr;
    if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int))
        Fail(std::string("\"") + key + "\" is not a number");
    return v;
}

float Num(json_object* o, const char* key, float def) {
    json_object* v = NumberAt(o, key);
    if (!v) return def;
    const double d = json_object_get_double(v);
    // The limit lies well below the largest float, about 3.4e38, so the cast below cannot turn a
    // finite double into infinity. The default is returned earlier and does not pass this test.
    if (!std::isfinite(d) || std::fabs(d) > 1e30) Fail(std::string("\"") + key + "\" is out of range");
    return float(d);
}

// An integer field: a number within the int range, a fraction cut off.
// Read apart from Num, whose float would round integers past 2^24.
int32_t IntNum(json_object* o, const char* key, int32_t def) {
    json_object* v = NumberAt(o, key);
    if (!v) return def;
    const double d = json_object_get_double(v);
    // Both limits are exclusive and one step outside the int range, because the cast cuts toward
    // zero: 2147483647.9 still becomes 2147483647. Writing the test as a negation makes NaN fail
    // as well.
    if (!(d > -2147483649.0 && d < 2147483648.0)) Fail(std::string("\"") + key + "\" is out of range");
    return int32_t(d);
}

// present separates a key that is missing or null from one holding an empty string, which the
// returned text alone could not do when the default is empty too. The string is built from its
// stored length, so embedded zero characters are kept.
std::string Str(json_object* o, const char* key, const std::string& def, bool* present = nullptr) {
    json_object* v = Get(o, key);
    if (present) *present = v && !json_object_is_type(v, json_type_null);
    if (!v || json_object_is_type(v, json_type_null)) return def;
    if (!json_object_is_type(v, json_type_string)) Fail(std::string("\"") + key + "\" is not a string");
    return std::string(json_object_get_string(v), size_t(json_object_get_string_len(v)));
}

// Null means the section is absent, which callers take as nothing to read. An array of length zero
// comes back as an array, so a caller that needs entries has to check the length itself.
json_object* Arr(json_object* o, const char* key) {
    json_object* v = Get(o, key);
    if (!v || json_object_is_type(v, json_type_null)) return nullptr;
    if (!json_object_is_type(v, json_type_array)) Fail(std::string("\"") + key + "\" is not an array");
    return v;
}

json_object* Obj(json_object* o, const char* key) {
    json_object* v = Get(o, key);
    if (!v || json_object_is_type(v, json_type_null)) return nullptr;
    if (!json_object_is_type(v, json_type_object)) Fail(std::string("\"") + key + "\" is not an object");
    return v;
}

// A null array gives an empty vector, so an optional list needs no test at the call. Inside the
// array there are no defaults: a null element fails like any other non-number, since dropping it
// would shift the values after it.
std::vector<float> Floats(json_object* arr, const char* what) {
    std::vector<float> out;
    if (!arr) return out;
    const size_t n = json_object_array_length(arr);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        json_object* v = json_object_array_get_idx(arr, i);
        if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int))
            Fail(std::string(what) + " holds a value that is not a number");
        const double d = json_object_get_double(v);
        if (!std::isfinite(d) || std::fabs(d) > 1e30) Fail(std::string(what) + " holds a value out of range");
        out.push_back(float(d));
    }
    return out;
}

bool Bool(json_object* o, const char* key, bool def) {
    json_object* v = Get(o, key);
    if (!v || json_object_is_type(v, json_type_null)) return def;
    if (!json_object_is_type(v, json_type_boolean)) Fail(std::string("\"") + key + "\" is not true or false");
    return json_object_get_boolean(v) != 0;
}

// Only a missing or null key takes the default. An empty string counts as present and fails in
// ParseColor.
Color ColorOf(json_object* o, const char* key, Color def) {
    bool present = false;
    const std::string s = Str(o, key, "", &present);
    if (!present) return def;
    Color c;
    if (!ParseColor(s.c_str(), &c)) Fail(std::string("bad colour \"") + s + "\"");
    return c;
}

// Reads the vertices of a vertex attachment with n vertices (weighted when
// the float count is not 2n); bone indices are checked against boneCount.
void ReadVertices(json_object* att, VertexAttachment* va, int32_t n, int32_t boneCount) {
    // In the weighted form each vertex is a bone count, then for each bone its index and three
    // floats. One vertex on bones 0 and 3 takes 1 + 2 * 4 = 9 floats and leaves bones = 2, 0, 3
    // and six floats in vertices. A weighted vertex needs at least five floats, so a well-formed
    // weighted list cannot be mistaken for the plain two per vertex.
    std::vector<float> v = Floats(Arr(att, "vertices"), "vertices");
    if (n < 0 || n > (1 << 20)) Fail("bad vertex count");
    // Counted in floats, not vertices. The cap of 2^20 vertices above keeps the product well
    // inside an int32_t.
    va->worldVerticesLength = n * 2;
    if (v.size() == size_t(n) * 2) {
        va->vertices = std::move(v);
        // bones stays empty for plain vertices, and ReadDeform relies on exactly that to tell the
        // two forms apart.
        return;
    }
    size_t i = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (i >= v.size()) Fail("weighted vertices end early");
        const float bc = v[i++];
        if (bc < 1 || bc > 64 || bc != std::floor(bc)) Fail("bad bone count in weighted vertices");
        va->bones.push_back(int32_t(bc));
        for (int32_t j = 0; j < int32_t(bc); ++j) {
            // The check covers the whole group of index and three floats before any of it is read,
            // so a list cut off in the middle of a group fails here instead of being read past its
            // end.
            if (i + 4 > v.size()) Fail("weighted vertices end early");
            const float bi = v[i];
            if (bi < 0 || bi >= float(boneCount) || bi != std::floor(bi)) Fail("bad bone index in weighted vertices");
            va->bones.push_back(int32_t(bi));
            va->vertices.push_back(v[i + 1]);
            va->vertices.push_back(v[i + 2]);
            va->vertices.push_back(v[i + 3]);
            i += 4;
        }
    }
    // Leftover values mean that the vertex count and the list disagree, in which case the groups
    // read so far may have been split at the wrong places.
    if (i != v.size()) Fail("weighted vertices hold extra values");
}

// An empty string stands for the missing key, since the caller passes "" as default. An unknown
// word fails the read instead of falling back to normal, which would pose the bone differently
// without a word.
TransformMode ModeOf(const std::string& s) {
    if (s.empty() || s == "normal") return TRANSFORM_NORMAL;
    if (s == "onlyTranslation") return TRANSFORM_ONLY_TRANSLATION;
    if (s == "noRotationOrReflection") return TRANSFORM_NO_ROTATION_OR_REFLECTION;
    if (s == "noScale") return TRANSFORM_NO_SCALE;
    if (s == "noScaleOrReflection") return TRANSFORM_NO_SCALE_OR_REFLECTION;
    Fail("unknown transform \"" + s + "\"");
}

BlendMode BlendOf(const std::string& s) {
    if (s.empty() || s == "normal") return BLEND_NORMAL;
    if (s == "additive") return BLEND_ADDITIVE;
    if (s == "multiply") return BLEND_MULTIPLY;
    if (s == "screen") return BLEND_SCREEN;
    Fail("unknown blend \"" + s + "\"");
}

// A linked mesh whose geometry is still to be copied from its parent. mesh is a borrowed pointer
// to an attachment owned by data->attachments, and slot is the index under which the parent is
// looked up in the named skin.
struct LinkedMesh {
    MeshAttachment* mesh;
    std::string skin, parent;
    int32_t slot;
};

// Holds the state of one read. The loader and the skeleton are borrowed and must outlive it.
// linked gathers entries during the skins pass and is worked off once in Read, so a Reader serves
// a single skeleton.
class Reader {
public:
    Reader(AtlasAttachmentLoader& l, SkeletonData* d) : loader(l), data(d) {}
    void Read(json_object* root);

private:
    AtlasAttachmentLoader& loader;
    SkeletonData* data;
    std::vector<LinkedMesh> linked;

    Attachment* ReadAttachment(json_object* att, const std::string& key, int32_t slotIndex);
    void ReadConstraints(json_object* root);
    std::vector<BoneData*> ConstraintBones(json_object* c, const char* kind, const std::string& name);
    // keyTime is handed in from ReadAnimation so that deform keys obey the same time order and
    // extend the same duration as its other keys.
    void ReadDeform(json_object* deform, Animation* anim, const std::function<void(json_object*, Timeline&)>& keyTime);
    void ReadAnimation(const std::string& name, json_object* map);
    void ReadCurve(json_object* key, Timeline* tl);
};

// Each entry is looked up before it is added, which is how duplicates are found, and it is moved
// into the skeleton only when its fields are complete.
void Reader::Read(json_object* root) {
    if (!json_object_is_type(root, json_type_object)) Fail("the skeleton text is not an object");
    if (json_object* sk = Obj(root, "skeleton")) {
        data->width = Num(sk, "width", 0);
        data->height = Num(sk, "height", 0);
    }
    json_object* bones = Arr(root, "bones");
    if (!bones || json_object_array_length(bones) == 0) Fail("no bones");
    for (size_t i = 0; i < json_object_array_length(bones); ++i) {
        json_object* b = json_object_array_get_idx(bones, i);
        auto bd = std::make_unique<BoneData>();
        bd->index = int32_t(i);
        bd->name = Str(b, "name", "");
        if (bd->name.empty() || data->FindBone(bd->name)) Fail("bone without a name or named twice: " + bd->name);
        bool hasParent = false;
        const std::string parent = Str(b, "parent", "", &hasParent);
        if (hasParent) {
            // The parent is searched among the bones already stored, so a parent precedes its
            // children in data->bones. This rules out loops in the parent chain, and DependsOn
            // needs that to come to an end.
            bd->parent = data->FindBone(parent);
            if (!bd->parent) Fail("Parent bone not found: " + parent);
        } else if (i != 0) {
            // The first bone cannot name a parent either, as the list is still empty when it is
            // read. Bone 0 is therefore the single root.
            Fail("only the first bone may be without parent: " + bd->name);
        }
        bd->length = Num(b, "length", 0);
        bd->x = Num(b, "x", 0);
        bd->y = Num(b, "y", 0);
        bd->rotation = Num(b, "rotation", 0);
        bd->scaleX = Num(b, "scaleX", 1);
        bd->scaleY = Num(b, "scaleY", 1);
        bd->shearX = Num(b, "shearX", 0);
        bd->shearY = Num(b, "shearY", 0);
        bd->transformMode = ModeOf(Str(b, "transform", ""));
        data->bones.push_back(std::move(bd));
    }
    if (json_object* slots = Arr(root, "slots")) {
        for (size_t i = 0; i < json_object_array_length(slots); ++i) {
            json_object* s = json_object_array_get_idx(slots, i);
            auto sd = std::make_unique<SlotData>();
            sd->index = int32_t(i);
            sd->name = Str(s, "name", "");
            if (sd->name.empty() || data->FindSlot(sd->name)) Fail("slot without a name or named twice: " + sd->name);
            const std::string bone = Str(s, "bone", "");
            sd->boneData = data->FindBone(bone);
            if (!sd->boneData) Fail("Slot bone not found: " + bone);
            sd->color = ColorOf(s, "color", Color{});
            bool dark = false;
            // The presence of the key, not its value, switches on two-colour tinting: "000000" is
            // a valid dark colour. Alpha is set to 1 whatever the text says, so eight digits are
            // accepted but the last two have no effect.
            const std::string d = Str(s, "dark", "", &dark);
            if (dark) {
                if (!ParseColor(d.c_str(), &sd->darkColor)) Fail("bad dark colour \"" + d + "\"");
                sd->darkColor.a = 1;
                sd->hasDarkColor = true;
            }
            // Kept as a name, because the skins that hold the attachments have not been read at
            // this point.
            sd->attachmentName = Str(s, "attachment", "");
            sd->blendMode = BlendOf(Str(s, "blend", ""));
            data->slots.push_back(std::move(sd));
        }
    }
    if (json_object* skins = Arr(root, "skins")) {
        for (size_t i = 0; i < json_object_array_length(skins); ++i) {
            json_object* sk = json_object_array_get_idx(skins, i);
            const std::string name = Str(sk, "name", "");
            if (name.empty() || data->FindSkin(name)) Fail("skin without a name or named twice: " + name);
            auto skin = std::make_unique<Skin>(name);
            if (json_object* atts = Obj(sk, "attachments")) {
                json_object_object_foreach(atts, slotName, slotMap) {
                    SlotData* sd = data->FindSlot(slotName);
                    if (!sd) Fail(std::string("Skin slot not found: ") + slotName);
                    if (!json_object_is_type(slotMap, json_type_object)) Fail("skin slot entry is not an object");
                    json_object_object_foreach(slotMap, attName, attMap) {
                        if (!json_object_is_type(attMap, json_type_object)) Fail("attachment is not an object");
                        Attachment* a = ReadAttachment(attMap, attName, sd->index);
                        // The skin files the attachment under its key in the JSON, which may
                        // differ from the attachment's own name. Deform timelines and linked
                        // meshes look it up by this key too. Ownership has already gone to
                        // data->attachments.
                        skin->SetAttachment(sd->index, attName, a);
                    }
                }
            }
            // The pointer is taken before the move. Moving the unique_ptr leaves the Skin at its
            // address, so defaultSkin stays valid.
            if (name == "default") data->defaultSkin = skin.get();
            data->skins.push_back(std::move(skin));
        }
    }
    // This has to wait until the skins loop is done, because a linked mesh may name a parent in a
    // skin that comes later in the text, or one further down in its own skin.
    for (const LinkedMesh& lm : linked) {
        Skin* skin = data->FindSkin(lm.skin);
        if (!skin) Fail("Skin not found: " + lm.skin);
        Attachment* p = skin->GetAttachment(lm.slot, lm.parent);
        if (!p || p->type != ATTACHMENT_MESH || static_cast<MeshAttachment*>(p)->parentMesh)
            Fail("Parent mesh not found: " + lm.parent);
        auto* parent = static_cast<MeshAttachment*>(p);
        MeshAttachment* m = lm.mesh;
        m->parentMesh = parent;
        // The geometry is copied while colour, width and height remain the linked mesh's own.
        // UpdateUVs comes after regionUVs has been filled, the same order as for an ordinary mesh
        // in ReadAttachment.
        m->bones = parent->bones;
        m->vertices = parent->vertices;
        m->worldVerticesLength = parent->worldVerticesLength;
        m->regionUVs = parent->regionUVs;
        m->triangles = parent->triangles;
        m->hullLength = parent->hullLength;
        m->UpdateUVs();
    }
    // Constraints come before animations, whose timelines refer to them by their index in these
    // lists.
    ReadConstraints(root);
    if (json_object* events = Obj(root, "events")) {
        json_object_object_foreach(events, evName, evMap) {
            auto ed = std::make_unique<EventData>();
            ed->name = evName;
            // An entry that is null or not an object yields 0, 0 and an empty string, since the
            // getters see no keys in it. These values are the defaults for event keys in
            // ReadAnimation.
            ed->intValue = IntNum(evMap, "int", 0);
            ed->floatValue = Num(evMap, "float", 0);
            ed->stringValue = Str(evMap, "string", "");
            data->events.push_back(std::move(ed));
        }
    }
    if (json_object* anims = Obj(root, "animations")) {
        json_object_object_foreach(anims, animName, animMap) {
            if (!json_object_is_type(animMap, json_type_object)) Fail("animation is not an object");
            ReadAnimation(animName, animMap);
        }
    }
}

// Returns the bones in the order listed, with at least one entry and no bone twice. The order
// carries meaning: the IK reader takes the second bone as the child of the first.
std::vector<BoneData*> Reader::ConstraintBones(json_object* c, const char* kind, const std::string& name) {
    std::vector<BoneData*> out;
    json_object* bones = Arr(c, "bones");
    if (!bones || json_object_array_length(bones) == 0) Fail(std::string(kind) + " constraint without bones: " + name);
    for (size_t i = 0; i < json_object_array_length(bones); ++i) {
        json_object* b = json_object_array_get_idx(bones, i);
        if (!json_object_is_type(b, json_type_string)) Fail(std::string(kind) + " constraint bone is not a name: " + name);
        BoneData* bd = data->FindBone(json_object_get_string(b));
        if (!bd) Fail(std::string(kind) + " constraint " + name + ": bone not found: " + json_object_get_string(b));
        if (std::find(out.begin(), out.end(), bd) != out.end())
            Fail(std::string(kind) + " constraint " + name + ": bone listed twice: " + bd->name);
        out.push_back(bd);
    }
    return out;
}

namespace {
// True when bone b is one of the bones or lies below one of them: a target
// there would move with what it moves.
bool DependsOn(const BoneData* b, const std::vector<BoneData*>& bones) {
    // The walk starts at b itself, so a target that is one of the moved bones counts too. It ends
    // at the root, whose parent is null.
    for (; b; b = b->parent)
        if (std::find(bones.begin(), bones.end(), b) != bones.end()) return true;
    return false;
}
}  // namespace

void Reader::ReadConstraints(json_object* root) {
    // A missing order is 0. The limit of 1e9 keeps the cast within int32_t, and a fraction is
    // refused rather than cut off, as 1.5 would otherwise tie with 1.
    auto order = [](json_object* c) {
        const float o = Num(c, "order", 0);
        if (o != std::floor(o) || std::fabs(o) > 1e9f) Fail("bad constraint order");
        return int32_t(o);
    };
    // Runs f on each constraint of a section, and does nothing when the section is absent. A
    // missing name becomes an empty string, so a second unnamed constraint of the same kind fails
    // as a duplicate. Names need to be unique only within one kind.
    auto each = [](json_object* arr, const std::function<void(json_object*, const std::string&)>& f) {
        if (!arr) return;
        for (size_t i = 0; i < json_object_array_length(arr); ++i) {
            json_object* c = json_object_array_get_idx(arr, i);
            if (!json_object_is_type(c, json_type_object)) Fail("a constraint is not an object");
            f(c, Str(c, "name", ""));
        }
    };
    each(Arr(root, "ik"), [&](json_object* c, const std::string& name) {
        for (auto& o : data->ikConstraints)
            if (o->name == name) Fail("IK constraint named twice: " + name);
        auto d = std::make_unique<IkConstraintData>();
        d->name = name;
        d->order = order(c);
        d->bones = ConstraintBones(c, "IK", name);
        // Accepts one bone, or two where the second hangs directly from the first. A chain with
        // another bone in between is refused.
        if (d->bones.size() > 2) Fail("IK constraint " + name + ": more than two bones");
        if (d->bones.size() == 2 && d->bones[1]->parent != d->bones[0])
            Fail("IK constraint " + name + ": the second bone is not a child of the first");
        const std::string target = Str(c, "target", "");
        d->target = data->FindBone(target);
        if (!d->target) Fail("IK constraint " + name + ": target bone not found: " + target);
        if (DependsOn(d->target, d->bones))
            Fail("IK constraint " + name + ": target " + target + " depends on the bones it moves");
        d->mix = Num(c, "mix", 1);
        // A negative softness is raised to 0 instead of failing the read.
        d->softness = std::max(0.0f, Num(c, "softness", 0));
        d->bendDirection = Bool(c, "bendPositive", true) ? 1 : -1;
        d->compress = Bool(c, "compress", false);
        d->stretch = Bool(c, "stretch", false);
        d->uniform = Bool(c, "uniform", false);
        data->ikConstraints.push_back(std::move(d));
    });
    each(Arr(root, "transform"), [&](json_object* c, const std::string& name) {
        for (auto& o : data->transformConstraints)
            if (o->name == name) Fail("transform constraint named twice: " + name);
        auto d = std::make_unique<TransformConstraintData>();
        d->name = name;
        d->order = order(c);
        d->bones = ConstraintBones(c, "transform", name);
        const std::string target = Str(c, "target", "");
        d->target = data->FindBone(target);
        if (!d->target) Fail("transform constraint " + name + ": target bone not found: " + target);
        if (DependsOn(d->target, d->bones))
            Fail("transform constraint " + name + ": target " + target + " depends on the bones it moves");
        d->offsetRotation = Num(c, "rotation", 0);
        d->offsetX = Num(c, "x", 0);
        d->offsetY = Num(c, "y", 0);
        d->offsetScaleX = Num(c, "scaleX", 0);
        d->offsetScaleY = Num(c, "scaleY", 0);
        d->offsetShearY = Num(c, "shearY", 0);
        // The four mixes default to 1 and the offsets above to 0, so a constraint that gives only
        // bones and a target gets full mixes and no offset.
        d->rotateMix = Num(c, "rotateMix", 1);
        d->translateMix = Num(c, "translateMix", 1);
        d->scaleMix = Num(c, "scaleMix", 1);
        d->shearMix = Num(c, "shearMix", 1);
        d->local = Bool(c, "local", false);
        d->relative = Bool(c, "relative", false);
        data->transformConstraints.push_back(std::move(d));
    });
    each(Arr(root, "path"), [&](json_object* c, const std::string& name) {
        for (auto& o : data->pathConstraints)
            if (o->name == name) Fail("path constraint named twice: " + name);
        auto d = std::make_unique<PathConstraintData>();
        d->name = name;
        d->order = order(c);
        d->bones = ConstraintBones(c, "path", name);
        const std::string target = Str(c, "target", "");
        d->target = data->FindSlot(target);
        if (!d->target) Fail("path constraint " + name + ": target slot not found: " + target);
        // The target of a path constraint is a slot, so the test uses the bone carrying that slot.
        // boneData is set for every stored slot, because Read refuses a slot whose bone is not
        // found.
        if (DependsOn(d->target->boneData, d->bones))
            Fail("path constraint " + name + ": target " + target + " depends on the bones it moves");
        // The three modes take their defaults as words, so a missing key goes through the same
        // comparisons as a written one. Unlike ModeOf, an empty string is an unknown mode here and
        // fails.
        const std::string pm = Str(c, "positionMode", "percent");
        if (pm == "fixed") d->positionMode = POSITION_FIXED;
        else if (pm == "percent") d->positionMode = POSITION_PERCENT;
        else Fail("path constraint " + name + ": unknown positionMode \"" + pm + "\"");
        const std::string sm = Str(c, "spacingMode", "length");
        if (sm == "length") d->spacingMode = SPACING_LENGTH;
        else if (sm == "fixed") d->spacingMode = SPACING_FIXED;
        else if (sm == "percent") d->spacingMode = SPACING_PERCENT;
        else Fail("path constraint " + name + ": unknown spacingMode \"" + sm + "\"");
        const std::string rm = Str(c, "rotateMode", "tangent");
        if (rm == "tangent") d->rotateMode = ROTATE_TANGENT;
        else if (rm == "chain") d->rotateMode = ROTATE_CHAIN;
        else if (rm == "chainScale") d->rotateMode = ROTATE_CHAIN_SCALE;
        else Fail("path constraint " + name + ": unknown rotateMode \"" + rm + "\"");
        d->offsetRotation = Num(c, "rotation", 0);
        d->position = Num(c, "position", 0);
        d->spacing = Num(c, "spacing", 0);
        d->rotateMix = Num(c, "rotateMix", 1);
        d->translateMix = Num(c, "translateMix", 1);
        data->pathConstraints.push_back(std::move(d));
    });
    // A constraint waits for every other whose bones carry its target; two
    // that wait for each other, directly or around a ring, have no order
    // that poses either right.
    struct Node {
        // One constraint of any kind, reduced to what the ring search needs. A path constraint
        // enters with its slot's bone as target. bones points into constraint data that already
        // sits in the skeleton's lists, which do not change while the nodes are in use.
        std::string label;
        const BoneData* target;
        const std::vector<BoneData*>* bones;
    };
    std::vector<Node> nodes;
    for (auto& c : data->ikConstraints) nodes.push_back({"IK constraint " + c->name, c->target, &c->bones});
    for (auto& c : data->transformConstraints)
        nodes.push_back({"transform constraint " + c->name, c->target, &c->bones});
    for (auto& c : data->pathConstraints)
        nodes.push_back({"path constraint " + c->name, c->target->boneData, &c->bones});
    const size_t n = nodes.size();
    std::vector<uint8_t> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<size_t> path;
    // A depth-first walk along "i needs j first". If A's target hangs from a bone of B and B's
    // target from a bone of A, visiting A leads to B, which meets A in state 1, and the message
    // reads "A -> B -> A". The walk only detects rings; the order fields stay as they were read.
    std::function<void(size_t)> visit = [&](size_t i) {
        state[i] = 1;
        path.push_back(i);
        for (size_t j = 0; j < n; ++j) {
            // A constraint whose target depends on its own bones was refused when it was read, so
            // i is skipped here.
            if (j == i || !DependsOn(nodes[i].target, *nodes[j].bones)) continue;
            if (state[j] == 1) {
                std::string ring;
                // Starts at the place where j stands on the path, so constraints that merely led
                // into the ring are left out of the message.
                for (size_t k = size_t(std::find(path.begin(), path.end(), j) - path.begin()); k < path.size(); ++k)
                    ring += nodes[path[k]].label + " -> ";
                Fail("constraint cycle: " + ring + nodes[j].label);
            }
            if (state[j] == 0) visit(j);
        }
        // Leaving the path and being marked done go together. A done constraint met again from
        // elsewhere is no ring and need not be walked a second time.
        path.pop_back();
        state[i] = 2;
    };
    // Bounded: a text with thousands of constraints is no skeleton of ours.
    if (n > 1024) Fail("too many constraints");
    for (size_t i = 0; i < n; ++i)
        if (state[i] == 0) visit(i);
}

// Name falls back to the key and path to the name. Key "head" with no further fields gives "head"
// for both, while an added name "head2" changes the path to "head2" as well.
Attachment* Reader::ReadAttachment(json_object* att, const std::string& key, int32_t slotIndex) {
    const std::string type = Str(att, "type", "region");
    const std::string name = Str(att, "name", key);
    const std::string path = Str(att, "path", name);
    std::string err;
    std::unique_ptr<Attachment> made;
    if (type == "region") {
        // The loader's raw pointer goes straight into a unique_ptr, so a Fail in one of the later
        // fields frees the attachment. Null means the loader refused, with the reason in err.
        std::unique_ptr<RegionAttachment> r(loader.NewRegion(name, path, &err));
        if (!r) Fail(err);
        r->x = Num(att, "x", 0);
        r->y = Num(att, "y", 0);
        r->rotation = Num(att, "rotation", 0);
        r->scaleX = Num(att, "scaleX", 1);
        r->scaleY = Num(att, "scaleY", 1);
        r->width = Num(att, "width", 32);
        r->height = Num(att, "height", 32);
        r->color = ColorOf(att, "color", Color{});
        // Called after the placement, scale and size fields have been set. A change to one of them
        // afterwards would need another call.
        r->UpdateOffset();
        made = std::move(r);
    } else if (type == "mesh" || type == "linkedmesh") {
        std::unique_ptr<MeshAttachment> m(loader.NewMesh(name, path, &err));
        if (!m) Fail(err);
        m->color = ColorOf(att, "color", Color{});
        m->width = Num(att, "width", 0);
        m->height = Num(att, "height", 0);
        if (type == "linkedmesh") {
            // Only a note is taken here, and Read fills in the geometry later. m.get() remains
            // valid because the mesh moves to data->attachments by pointer and not by value.
            linked.push_back({m.get(), Str(att, "skin", "default"), Str(att, "parent", ""), slotIndex});
        } else {
            m->regionUVs = Floats(Arr(att, "uvs"), "uvs");
            if (m->regionUVs.size() % 2) Fail("mesh uvs of odd length: " + name);
            // The number of uv pairs defines the vertex count. ReadVertices, the triangle indices
            // and the hull are all checked against it.
            const int32_t n = int32_t(m->regionUVs.size() / 2);
            // The limit makes sure that each index accepted below fits the uint16_t it is stored
            // in.
            if (n > 65535) Fail("mesh with too many vertices: " + name);
            ReadVertices(att, m.get(), n, int32_t(data->bones.size()));
            std::vector<float> tri = Floats(Arr(att, "triangles"), "triangles");
            if (tri.size() % 3) Fail("mesh triangles not a multiple of 3: " + name);
            for (float t : tri) {
                // Indices arrive as floats, so they are tested for range and for being whole
                // before the cast. Up to 65535 a float holds integers exactly, and nothing is lost
                // on the way.
                if (t < 0 || t >= float(n) || t != std::floor(t)) Fail("mesh triangle index out of range: " + name);
                m->triangles.push_back(uint16_t(t));
            }
            const float hull = Num(att, "hull", 0);
            if (!(hull >= 0 && hull <= float(n)) || hull != std::floor(hull)) Fail("bad hull: " + name);
            // The text counts hull vertices while the field counts floats: a hull of 4 is stored
            // as 8.
            m->hullLength = int32_t(hull) * 2;
            m->UpdateUVs();
        }
        made = std::move(m);
    } else if (type == "boundingbox") {
        auto b = std::make_unique<BoundingBoxAttachment>();
        b->name = name;
        const float n = Num(att, "vertexCount", 0);
        if (n < 0 || n > (1 << 20) || n != std::floor(n)) Fail("bad vertexCount: " + name);
        ReadVertices(att, b.get(), int32_t(n), int32_t(data->bones.size()));
        made = std::move(b);
    } else if (type == "path") {
        auto pa = std::make_unique<PathAttachment>();
        pa->name = name;
        const float n = Num(att, "vertexCount", 0);
        if (n != std::floor(n) || n > (1 << 20)) Fail("bad vertexCount: " + name);
        // This also catches negative counts, which the line above lets through.
        if (n < 3) Fail("path without vertices: " + name);
        // A path is made of knots with three points each, so a vertexCount of 6 means two knots,
        // and 7 would leave a partial one.
        if (std::fmod(n, 3.0f) != 0) Fail("path vertexCount is not a multiple of 3: " + name);
        ReadVertices(att, pa.get(), int32_t(n), int32_t(data->bones.size()));
        pa->closed = Bool(att, "closed", false);
        pa->constantSpeed = Bool(att, "constantSpeed", true);
        pa->lengths = Floats(Arr(att, "lengths"), "lengths");
        pa->color = ColorOf(att, "color", Color{});
        made = std::move(pa);
    } else if (type == "point") {
        auto pt = std::make_unique<PointAttachment>();
        pt->name = name;
        pt->x = Num(att, "x", 0);
        pt->y = Num(att, "y", 0);
        pt->rotation = Num(att, "rotation", 0);
        pt->color = ColorOf(att, "color", Color{});
        made = std::move(pt);
    } else if (type == "clipping") {
        auto c = std::make_unique<ClippingAttachment>();
        c->name = name;
        const float n = Num(att, "vertexCount", 0);
        if (n < 0 || n > (1 << 20) || n != std::floor(n)) Fail("bad vertexCount: " + name);
        ReadVertices(att, c.get(), int32_t(n), int32_t(data->bones.size()));
        bool hasEnd = false;
        const std::string end = Str(att, "end", "", &hasEnd);
        if (hasEnd) {
            // All slots are known by now, so the clip may end at a slot before or after its own in
            // the list. The pointer is what SkeletonClipping::ClipEnd compares with a slot's data.
            c->endSlot = data->FindSlot(end);
            if (!c->endSlot) Fail("Clipping end slot not found: " + end);
        }
        made = std::move(c);
    } else {
        Fail("Unknown attachment type: " + type);
    }
    // The raw pointer is taken before the move because made is null afterwards. The skeleton owns
    // the attachment from here on, and the skin gets the borrowed pointer.
    Attachment* a = made.get();
    data->attachments.push_back(std::move(made));
    return a;
}

// Adds exactly one curve per call, even when the key names none, so that curves stays parallel to
// times. Callers must call it once per key. Attachment, draw-order and event timelines do not call
// it and keep curves empty.
void Reader::ReadCurve(json_object* key, Timeline* tl) {
    Curve c;
    json_object* v = Get(key, "curve");
    if (v && json_object_is_type(v, json_type_string)) {
        if (std::strcmp(json_object_get_string(v), "stepped") == 0) c.type = CURVE_STEPPED;
        else if (std::strcmp(json_object_get_string(v), "linear") != 0) Fail("unknown curve");
    } else if (v && json_object_is_type(v, json_type_array)) {
        std::vector<float> f = Floats(v, "curve");
        if (f.size() != 4) Fail("a curve has four numbers");
        c.type = CURVE_BEZIER;
        // The x values are limited to 0..1, which keeps time from running backwards along the
        // curve: 1.4 becomes 1. The y values are left free, so a curve may overshoot its end
        // values.
        c.cx1 = std::min(1.0f, std::max(0.0f, f[0]));
        c.cy1 = f[1];
        c.cx2 = std::min(1.0f, std::max(0.0f, f[2]));
        c.cy2 = f[3];
    } else if (v && !json_object_is_type(v, json_type_null)) {
        Fail("bad curve");
    }
    tl->curves.push_back(c);
}

// Builds one Timeline per named list of keys, each holding times and kind-specific values side by
// side. The animation joins the skeleton at the end, after all its names have been resolved.
void Reader::ReadAnimation(const std::string& name, json_object* map) {
    if (data->FindAnimation(name)) Fail("animation named twice: " + name);
    auto anim = std::make_unique<Animation>();
    anim->name = name;
    float duration = 0;
    // Must run first for each key. It checks that the key is an object, which the value getters
    // would not notice, and appends the time. Equal times are allowed and a missing time is 0, so
    // leaving it out on a later key fails once a positive time has been read.
    auto keyTime = [&](json_object* key, Timeline& tl) {
        if (!json_object_is_type(key, json_type_object)) Fail("a key is not an object");
        const float t = Num(key, "time", 0);
        if (t < 0 || (!tl.times.empty() && t < tl.times.back())) Fail("key times out of order in " + name);
        tl.times.push_back(t);
        duration = std::max(duration, t);
    };
    if (json_object* bones = Obj(map, "bones")) {
        json_object_object_foreach(bones, boneName, boneMap) {
            BoneData* bd = data->FindBone(boneName);
            if (!bd) Fail(std::string("Bone not found: ") + boneName);
            if (!json_object_is_type(boneMap, json_type_object)) Fail("bone timelines are not an object");
            json_object_object_foreach(boneMap, tlName, keys) {
                Timeline tl;
                tl.target = bd->index;
                // The value of a missing x or y: 0 for translate and shear, 1 for scale, where 0
                // would collapse the bone.
                float def = 0;
                const char *kx = "x", *ky = "y";
                if (std::strcmp(tlName, "rotate") == 0) tl.kind = TIMELINE_ROTATE;
                else if (std::strcmp(tlName, "translate") == 0) tl.kind = TIMELINE_TRANSLATE;
                else if (std::strcmp(tlName, "scale") == 0) tl.kind = TIMELINE_SCALE, def = 1;
                else if (std::strcmp(tlName, "shear") == 0) tl.kind = TIMELINE_SHEAR;
                else Fail(std::string("Invalid timeline type for a bone: ") + tlName);
                if (!json_object_is_type(keys, json_type_array)) Fail("a timeline is not an array");
                for (size_t i = 0; i < json_object_array_length(keys); ++i) {
                    json_object* key = json_object_array_get_idx(keys, i);
                    keyTime(key, tl);
                    // Rotate stores one float per key and the other kinds two, so three translate
                    // keys fill six values. A reader of values has to derive the step from the
                    // kind.
                    if (tl.kind == TIMELINE_ROTATE) {
                        tl.values.push_back(Num(key, "angle", 0));
                    } else {
                        tl.values.push_back(Num(key, kx, def));
                        tl.values.push_back(Num(key, ky, def));
                    }
                    ReadCurve(key, &tl);
                }
                // An empty key list is dropped here and at the other places that add timelines, so
                // a stored timeline has at least one key.
                if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
            }
        }
    }
    if (json_object* slots = Obj(map, "slots")) {
        json_object_object_foreach(slots, slotName, slotMap) {
            SlotData* sd = data->FindSlot(slotName);
            if (!sd) Fail(std::string("Slot not found: ") + slotName);
            if (!json_object_is_type(slotMap, json_type_object)) Fail("slot timelines are not an object");
            json_object_object_foreach(slotMap, tlName, keys) {
                if (!json_object_is_type(keys, json_type_array)) Fail("a timeline is not an array");
                Timeline tl;
                tl.target = sd->index;
                if (std::strcmp(tlName, "attachment") == 0) tl.kind = TIMELINE_ATTACHMENT;
                else if (std::strcmp(tlName, "color") == 0) tl.kind = TIMELINE_COLOR;
                else if (std::strcmp(tlName, "twoColor") == 0) tl.kind = TIMELINE_TWO_COLOR;
                else Fail(std::string("Invalid timeline type for a slot: ") + tlName);
                for (size_t i = 0; i < json_object_array_length(keys); ++i) {
                    json_object* key = json_object_array_get_idx(keys, i);
                    keyTime(key, tl);
                    if (tl.kind == TIMELINE_ATTACHMENT) {
                        bool has = false;
                        tl.names.push_back(Str(key, "name", "", &has));
                        // hasName tells a key without a name, or with a null one, from a key whose
                        // name is an empty string. Both push "" into names, so the two lists stay
                        // the same length as times.
                        tl.hasName.push_back(has ? 1 : 0);
                    } else if (tl.kind == TIMELINE_TWO_COLOR) {
                        const Color light = ColorOf(key, "light", Color{});
                        const Color dark = ColorOf(key, "dark", Color{0, 0, 0, 1});
                        // Seven floats per key: light with its alpha, then dark without. An alpha
                        // given in the dark text is parsed and dropped.
                        tl.values.insert(tl.values.end(), {light.r, light.g, light.b, light.a, dark.r, dark.g, dark.b});
                        ReadCurve(key, &tl);
                    } else {
                        const Color c = ColorOf(key, "color", Color{});
                        tl.values.insert(tl.values.end(), {c.r, c.g, c.b, c.a});
                        ReadCurve(key, &tl);
                    }
                }
                if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
            }
        }
    }
    // Shared loop of the IK, transform and path timelines. values appends the floats of one key
    // and has to add the same number on every call, since nothing else in the timeline records how
    // many belong to a key.
    auto constraintTimeline = [&](json_object* keys, TimelineKind kind, int32_t target,
                                  const std::function<void(json_object*, Timeline&)>& values) {
        if (!json_object_is_type(keys, json_type_array)) Fail("a timeline is not an array");
        Timeline tl;
        tl.kind = kind;
        tl.target = target;
        for (size_t i = 0; i < json_object_array_length(keys); ++i) {
            json_object* key = json_object_array_get_idx(keys, i);
            keyTime(key, tl);
            values(key, tl);
            ReadCurve(key, &tl);
        }
        if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
    };
    // Gives the position within the list of that kind, not an index across all constraints. A
    // target of 0 can mean an IK, a transform or a path constraint, depending on the timeline's
    // kind.
    auto constraintIndex = [&](const auto& list, const char* kind, const std::string& cname) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->name == cname) return int32_t(i);
        Fail(std::string(kind) + " constraint not found: " + cname);
    };
    if (json_object* ik = Obj(map, "ik")) {
        json_object_object_foreach(ik, cName, keys) {
            const int32_t index = constraintIndex(data->ikConstraints, "IK", cName);
            const IkConstraintData& d = *data->ikConstraints[size_t(index)];
            constraintTimeline(keys, TIMELINE_IK, index, [&](json_object* key, Timeline& tl) {
                // Five floats per key, with the flags stored as numbers: bend as 1 or -1, compress
                // and stretch as 1 or 0. A flag left out takes the constraint's own setting,
                // whereas mix and softness fall back to 1 and 0 whatever the constraint says.
                tl.values.insert(tl.values.end(),
                                 {Num(key, "mix", 1), Num(key, "softness", 0),
                                  Bool(key, "bendPositive", d.bendDirection > 0) ? 1.0f : -1.0f,
                                  Bool(key, "compress", d.compress) ? 1.0f : 0.0f,
                                  Bool(key, "stretch", d.stretch) ? 1.0f : 0.0f});
            });
        }
    }
    if (json_object* tc = Obj(map, "transform")) {
        json_object_object_foreach(tc, cName, keys) {
            const int32_t index = constraintIndex(data->transformConstraints, "transform", cName);
            constraintTimeline(keys, TIMELINE_TRANSFORM, index, [&](json_object* key, Timeline& tl) {
                tl.values.insert(tl.values.end(), {Num(key, "rotateMix", 1), Num(key, "translateMix", 1),
                                                   Num(key, "scaleMix", 1), Num(key, "shearMix", 1)});
            });
        }
    }
    if (json_object* pc = Obj(map, "path")) {
        json_object_object_foreach(pc, cName, tls) {
            const int32_t index = constraintIndex(data->pathConstraints, "path", cName);
            if (!json_object_is_type(tls, json_type_object)) Fail("path timelines are not an object");
            // Path timelines are nested one level deeper than those of IK and transform: the
            // constraint's entry is an object of named timelines, so one constraint can add up to
            // three.
            json_object_object_foreach(tls, tlName, keys) {
                if (std::strcmp(tlName, "position") == 0)
                    constraintTimeline(keys, TIMELINE_PATH_POSITION, index,
                                       [&](json_object* key, Timeline& tl) { tl.values.push_back(Num(key, "position", 0)); });
                else if (std::strcmp(tlName, "spacing") == 0)
                    constraintTimeline(keys, TIMELINE_PATH_SPACING, index,
                                       [&](json_object* key, Timeline& tl) { tl.values.push_back(Num(key, "spacing", 0)); });
                else if (std::strcmp(tlName, "mix") == 0)
                    constraintTimeline(keys, TIMELINE_PATH_MIX, index, [&](json_object* key, Timeline& tl) {
                        tl.values.insert(tl.values.end(), {Num(key, "rotateMix", 1), Num(key, "translateMix", 1)});
                    });
                else
                    Fail(std::string("Invalid timeline type for a path constraint: ") + tlName);
            }
        }
    }
    // Runs after the skins and linked meshes are complete, which the lookups and the vertex counts
    // in ReadDeform depend on.
    if (json_object* deform = Obj(map, "deform")) ReadDeform(deform, anim.get(), keyTime);
    if (json_object* order = Arr(map, "drawOrder")) {
        Timeline tl;
        tl.kind = TIMELINE_DRAW_ORDER;
        const int32_t n = int32_t(data->slots.size());
        for (size_t i = 0; i < json_object_array_length(order); ++i) {
            json_object* key = json_object_array_get_idx(order, i);
            keyTime(key, tl);
            // Stays empty for a key without offsets, and the empty list is stored so that orders
            // keeps one entry per key. With offsets it holds n entries: the slot index to draw at
            // each place.
            std::vector<int32_t> drawOrder;
            if (json_object* offsets = Arr(key, "offsets")) {
                // Named slots move by their offset; the others keep their
                // setup order in the places left over.
                drawOrder.assign(size_t(n), -1);
                std::vector<int32_t> unchanged;
                // The next slot, in setup order, that has not been dealt out yet. With four slots
                // and slot 1 moved by 2, slot 0 goes to unchanged, slot 1 to place 3, and slots 2
                // and 3 follow into unchanged.
                int32_t original = 0;
                for (size_t j = 0; j < json_object_array_length(offsets); ++j) {
                    json_object* o = json_object_array_get_idx(offsets, j);
                    const std::string slot = Str(o, "slot", "");
                    SlotData* sd = data->FindSlot(slot);
                    if (!sd) Fail("Slot not found: " + slot);
                    // The entries have to be sorted by slot index, as original only moves forward.
                    // Naming a slot twice fails here too, because original has already passed it.
                    if (sd->index < original) Fail("draw-order offsets out of slot order");
                    while (original != sd->index) unchanged.push_back(original++);
                    const float off = Num(o, "offset", 0);
                    const float place = float(original) + off;
                    // The range tests stand before the array lookup on purpose: the place is used
                    // as an index only after it is known to lie in 0..n-1.
                    if (place < 0 || place >= float(n) || off != std::floor(off) || drawOrder[size_t(place)] != -1)
                        Fail("draw-order offset out of range for slot " + slot);
                    drawOrder[size_t(place)] = original++;
                }
                while (original < n) unchanged.push_back(original++);
                size_t u = unchanged.size();
                // Fills the free places from the back with the unchanged slots from the back,
                // which preserves their relative order. In the example with slot 1 at place 3,
                // places 2, 1 and 0 receive slots 3, 2 and 0, so the result is 0, 2, 3, 1.
                for (int32_t k = n - 1; k >= 0; --k)
                    if (drawOrder[size_t(k)] == -1) {
                        if (u == 0) Fail("draw-order offsets collide");
                        drawOrder[size_t(k)] = unchanged[--u];
                    }
            }
            tl.orders.push_back(std::move(drawOrder));
        }
        if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
    }
    if (json_object* events = Arr(map, "events")) {
        Timeline tl;
        tl.kind = TIMELINE_EVENT;
        for (size_t i = 0; i < json_object_array_length(events); ++i) {
            json_object* key = json_object_array_get_idx(events, i);
            keyTime(key, tl);
            const std::string evName = Str(key, "name", "");
            EventData* ed = data->FindEvent(evName);
            if (!ed) Fail("Event not found: " + evName);
            Event ev;
            ev.data = ed;
            // Taken from the entry keyTime has just appended, so the event and the timeline agree
            // on the time exactly.
            ev.time = tl.times.back();
            // Values missing from the key come from the event's definition. hasString becomes true
            // only when the key carries a string of its own, even if the text equals the default.
            ev.intValue = IntNum(key, "int", ed->intValue);
            ev.floatValue = Num(key, "float", ed->floatValue);
            ev.stringValue = Str(key, "string", ed->stringValue, &ev.hasString);
            tl.events.push_back(std::move(ev));
        }
        if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
    }
    anim->duration = duration;
    // Called once all timelines are in place and the duration is set, so a timeline added later
    // would miss it.
    anim->FinishLoading();
    data->animations.push_back(std::move(anim));
}

// Walks skin, slot and attachment, and stores a full set of floats for each key. The attachment is
// found by the key it has in that skin, and slot and skin names must exist.
void Reader::ReadDeform(json_object* deform, Animation* anim,
                        const std::function<void(json_object*, Timeline&)>& keyTime) {
    json_object_object_foreach(deform, skinName, slots) {
        Skin* skin = data->FindSkin(skinName);
        if (!skin) Fail(std::string("Deform skin not found: ") + skinName);
        if (!json_object_is_type(slots, json_type_object)) Fail("deform slots are not an object");
        json_object_object_foreach(slots, slotName, atts) {
            SlotData* sd = data->FindSlot(slotName);
            if (!sd) Fail(std::string("Deform slot not found: ") + slotName);
            if (!json_object_is_type(atts, json_type_object)) Fail("deform attachments are not an object");
            json_object_object_foreach(atts, attName, keys) {
                Attachment* a = skin->GetAttachment(sd->index, attName);
                // Region and point attachments are refused. The cast below is valid only because
                // the remaining kinds are the ones read as vertex attachments in this file.
                if (!a || (a->type != ATTACHMENT_MESH && a->type != ATTACHMENT_BOUNDING_BOX &&
                           a->type != ATTACHMENT_PATH && a->type != ATTACHMENT_CLIPPING))
                    Fail(std::string("Deform attachment not found: ") + attName);
                auto* va = static_cast<VertexAttachment*>(a);
                // Linked meshes deform through the mesh whose vertices they share.
                if (a->type == ATTACHMENT_MESH)
                    if (MeshAttachment* parent = static_cast<MeshAttachment*>(a)->parentMesh) va = parent;
                const bool weighted = !va->bones.empty();
                // Floats per key. Plain vertices use one per coordinate. Weighted ones hold three
                // floats per bone influence, of which two can be deformed: 6 influences are 18
                // floats and give a stride of 12.
                const size_t stride = weighted ? va->vertices.size() / 3 * 2 : va->vertices.size();
                if (stride == 0) Fail(std::string("Deform attachment without vertices: ") + attName);
                if (!json_object_is_type(keys, json_type_array)) Fail("a timeline is not an array");
                Timeline tl;
                tl.kind = TIMELINE_DEFORM;
                tl.target = sd->index;
                tl.attachment = va;
                tl.deformStride = int32_t(stride);
                for (size_t i = 0; i < json_object_array_length(keys); ++i) {
                    json_object* key = json_object_array_get_idx(keys, i);
                    keyTime(key, tl);
                    const std::vector<float> v = Floats(Arr(key, "vertices"), "vertices");
                    const float off = Num(key, "offset", 0);
                    // Offset and list length together must fit the stride, or the copy below would
                    // write past this key's block.
                    if (off < 0 || off != std::floor(off) || size_t(off) + v.size() > stride)
                        Fail(std::string("deform key out of range for attachment ") + attName);
                    const size_t base = tl.values.size();
                    // Each key gets a whole block of stride floats, so key i starts at i * stride.
                    // With stride 8, offset 2 and three values, floats 2 to 4 are set and the
                    // other five stay 0. A key without vertices is a block of zeros.
                    tl.values.resize(base + stride, 0.0f);
                    std::copy(v.begin(), v.end(), tl.values.begin() + std::ptrdiff_t(base + size_t(off)));
                    ReadCurve(key, &tl);
                }
                if (!tl.times.empty()) anim->timelines.push_back(std::move(tl));
            }
        }
    }
}
}  // namespace

// Reads six or eight hex digits in either case, without a leading sign. "ff8000" gives red 1,
// green 128 / 255 = about 0.502, blue 0 and alpha 1. out is written only on success, and null text
// is refused like an empty one.
bool ParseColor(const char* text, Color* out) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n != 6 && n != 8) return false;
    // The fourth entry keeps its 1 when only six digits are given, since the loop then runs for
    // three pairs.
    float v[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < n / 2; ++i) {
        int byte = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[i * 2 + j];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            byte = byte * 16 + d;
        }
        v[i] = float(byte) / 255.0f;
    }
    *out = Color{v[0], v[1], v[2], v[3]};
    return true;
}

// On success the caller owns the returned skeleton and has to delete it. On failure it gets null,
// and error holds the reason. error is cleared at the start, so a message from an earlier call
// does not linger.
SkeletonData* SkeletonJson::ReadSkeletonData(const char* text, size_t length) {
    error.clear();
    // The upper limit is there because json_tokener_parse_ex takes the length as an int.
    if (!text || length == 0 || length > size_t(INT_MAX)) {
        error = "Invalid skeleton JSON: empty or too long";
        return nullptr;
    }
    // Nesting deeper than kMaxDepth makes the tokener report an error, which bounds the stack it
    // needs for a hostile or broken text.
    json_tokener* tok = json_tokener_new_ex(kMaxDepth);
    if (!tok) {
        error = "Out of memory";
        return nullptr;
    }
    json_object* root = json_tokener_parse_ex(tok, text, int(length));
    // The status has to be fetched before the tokener is freed. Text that stops in the middle is
    // reported as unfinished rather than successful, so it is refused below as well.
    const json_tokener_error te = json_tokener_get_error(tok);
    json_tokener_free(tok);
    // The text "null" parses without error to a null pointer, which is why root is tested apart
    // from the status.
    if (!root || te != json_tokener_success) {
        if (root) json_object_put(root);
        error = std::string("Invalid skeleton JSON: ") + json_tokener_error_desc(te);
        return nullptr;
    }
    auto data = std::make_unique<SkeletonData>();
    try {
        // data remains in its unique_ptr during the read, so a Failure thrown halfway frees the
        // bones, skins and attachments built so far.
        Reader(loader, data.get()).Read(root);
    } catch (const Failure& f) {
        json_object_put(root);
        error = f.what;
        return nullptr;
    }
    // Releases the whole tree. The skeleton keeps copies of names and numbers and no pointer into
    // the JSON, so it may outlive it.
    json_object_put(root);
    return data.release();
}

}  // namespace skel
