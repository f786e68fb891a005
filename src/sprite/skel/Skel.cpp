// Atlases, attachments, setup data and posed skeletons with their world
// transforms (model space y up, world values y down).
#include "sprite/skel/Skel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sprite/skel/SkelAnimation.h"
#include "sprite/skel/SkelConstraints.h"

namespace skel {

// Parses atlas text into pages and regions, resolves attachments through skins, and poses
// skeletons built from shared setup data. A Skeleton mirrors the bones, slots and constraints of
// its SkeletonData by index, then UpdateWorldTransform composes the bone matrices parents first
// and lets the constraints adjust them. Attachments and the coordinate conversions read those
// matrices, so the update has to run after a pose change and before world vertices are asked for.
// The matrices stay in model space; the skeleton's position and the y flip come in only when a
// point is converted. These hooks are global and serve every atlas, both on creation and on
// destruction.
Hooks g_Hooks;

namespace {
constexpr float kDegRad = 3.14159265358979323846f / 180.0f;

// One line of the atlas text, blanks trimmed.
struct LineReader {
    const char* p;
    const char* end;
    // An empty line still returns true with an empty string, which Atlas::Create needs as its page
    // separator. A newline at the very end of the text does not yield one more empty line.
    bool Next(std::string* out) {
        if (p >= end) return false;
        const char* s = p;
        while (p < end && *p != '\n') ++p;
        const char* e = p;
        if (p < end) ++p;
        while (s < e && (*s == ' ' || *s == '\t' || *s == '\r')) ++s;
        while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
        out->assign(s, size_t(e - s));
        return true;
    }
};

// "key: a, b" into key and up to 4 values; false without a colon.
bool SplitProperty(const std::string& line, std::string* key, std::vector<std::string>* values) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    *key = line.substr(0, colon);
    while (!key->empty() && (key->back() == ' ' || key->back() == '\t')) key->pop_back();
    values->clear();
    size_t i = colon + 1;
    // The <= lets "size:" or a trailing comma yield an empty value, so a successful split has at
    // least one value. "xy: 2, 4" gives "xy" with "2" and "4"; a fifth value is dropped.
    while (i <= line.size() && values->size() < 4) {
        size_t comma = line.find(',', i);
        if (comma == std::string::npos) comma = line.size();
        std::string v = line.substr(i, comma - i);
        size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
        values->push_back(a == std::string::npos ? std::string() : v.substr(a, b - a + 1));
        i = comma + 1;
    }
    return true;
}

// A non-negative integer below 2^24 (or a negative one when allowed).
bool ParseInt(const std::string& s, int32_t* out, bool allowNegative = false) {
    if (s.empty()) return false;
    char* endp = nullptr;
    const long v = std::strtol(s.c_str(), &endp, 10);
    // The number has to reach the end of the string, so "12px" is refused instead of being read as
    // 12.
    if (*endp != 0) return false;
    // strtol clamps on overflow, so huge numbers fail here too. Below 2^24 an integer converts to
    // float exactly, and the sum of two still fits an int32_t, as the region edges in
    // Atlas::Create need.
    if (v >= (1L << 24) || v <= -(1L << 24)) return false;
    if (v < 0 && !allowNegative) return false;
    *out = int32_t(v);
    return true;
}

// Values after the second are ignored. When the second one is bad the first has already been
// stored, so callers have to drop the target on failure, as Atlas::Create does by giving up the
// whole atlas.
bool ParsePair(const std::vector<std::string>& v, int32_t* a, int32_t* b, bool allowNegative = false) {
    return v.size() >= 2 && ParseInt(v[0], a, allowNegative) && ParseInt(v[1], b, allowNegative);
}
}  // namespace

// Works as a small state machine: without a page, the next non-empty line names one; after that,
// "key: value" lines go to the current region, or to the page while it has no region, and a line
// without a colon starts a region. A failure returns null with the reason in error, and the
// unique_ptr frees what was built so far. On success the caller owns the atlas.
Atlas* Atlas::Create(const char* text, size_t length, const char* dir, void* rendererObject, std::string* error) {
    auto fail = [&](const std::string& why, int line) -> Atlas* {
        if (error) *error = why + " (atlas line " + std::to_string(line) + ")";
        return nullptr;
    };
    std::unique_ptr<Atlas> atlas(new Atlas());
    atlas->rendererObject = rendererObject;
    // Null text is treated as empty, which yields an atlas without pages rather than an error.
    if (!text) length = 0;
    LineReader lr{text, text + length};
    std::string line, key;
    std::vector<std::string> values;
    AtlasPage* page = nullptr;
    AtlasRegion* region = nullptr;
    std::vector<std::string> paths;
    int lineNo = 0;
    while (lr.Next(&line)) {
        ++lineNo;
        if (line.empty()) {
            page = nullptr;
            region = nullptr;
            continue;
        }
        // Tested before SplitProperty, so a page name containing a colon is still taken whole.
        if (!page) {
            atlas->pages.emplace_back(new AtlasPage());
            page = atlas->pages.back().get();
            page->name = line;
            page->atlas = atlas.get();
            // Kept parallel to pages for the texture hook at the end. dir is joined as it is, so
            // it has to bring its own trailing separator.
            paths.push_back(std::string(dir ? dir : "") + line);
            continue;
        }
        if (SplitProperty(line, &key, &values)) {
            if (!region) {
                if (key == "size") {
                    if (!ParsePair(values, &page->width, &page->height)) return fail("bad page size", lineNo);
                }
                continue;  // format, filter, repeat, pma: not used
            }
            if (key == "xy") {
                if (!ParsePair(values, &region->x, &region->y)) return fail("bad region xy", lineNo);
            } else if (key == "size") {
                if (!ParsePair(values, &region->width, &region->height)) return fail("bad region size", lineNo);
                // Untrimmed regions have no "orig" line, so the packed size is the default. An
                // "orig" line therefore has to come after "size", or it is overwritten here.
                region->originalWidth = region->width;
                region->originalHeight = region->height;
            } else if (key == "orig") {
                if (!ParsePair(values, &region->originalWidth, &region->originalHeight))
                    return fail("bad region orig", lineNo);
            } else if (key == "offset") {
                int32_t ox = 0, oy = 0;
                // Only the offset and the index may be negative; positions and sizes may not.
                if (!ParsePair(values, &ox, &oy, true)) return fail("bad region offset", lineNo);
                region->offsetX = float(ox);
                region->offsetY = float(oy);
            } else if (key == "rotate") {
                const std::string& v = values.empty() ? std::string() : values[0];
                if (v == "true" || v == "90") region->degrees = 90;
                else if (v == "false" || v == "0") region->degrees = 0;
                else return fail("bad region rotate", lineNo);
            } else if (key == "index") {
                if (values.empty() || !ParseInt(values[0], &region->index, true)) return fail("bad region index", lineNo);
            }
            continue;
        }
        // The UV step below divides by the page size, so a page needs a positive size before its
        // first region.
        if (page->width <= 0 || page->height <= 0) return fail("page without size", lineNo);
        atlas->regions.emplace_back(new AtlasRegion());
        region = atlas->regions.back().get();
        region->name = line;
        region->page = page;
    }
    for (auto& r : atlas->regions) {
        const float pw = float(r->page->width), ph = float(r->page->height);
        // width and height describe the upright image, while a region turned by 90 degrees lies on
        // its side in the page. A 30 by 10 region at 0, 0 on a 100 by 100 page then covers 10 by
        // 30, giving u2 = 0.1 and v2 = 0.3.
        const int32_t w = r->degrees == 90 ? r->height : r->width;
        const int32_t h = r->degrees == 90 ? r->width : r->height;
        r->u = float(r->x) / pw;
        r->v = float(r->y) / ph;
        r->u2 = float(r->x + w) / pw;
        r->v2 = float(r->y + h) / ph;
    }
    // The pages get their textures once the whole text is known good.
    if (g_Hooks.createPageTexture)
        for (size_t i = 0; i < atlas->pages.size(); ++i) g_Hooks.createPageTexture(atlas->pages[i].get(), paths[i].c_str());
    return atlas.release();
}

// Takes ownership of both objects, which must be allocated with new. The createPageTexture hook is
// not called and no UVs are computed, so the caller fills those in, yet the destructor still
// passes the page to disposePageTexture.
Atlas* Atlas::CreateSingle(AtlasPage* page, AtlasRegion* region) {
    Atlas* atlas = new Atlas();
    page->atlas = atlas;
    region->page = page;
    atlas->pages.emplace_back(page);
    atlas->regions.emplace_back(region);
    return atlas;
}

// The body runs before the members are destroyed, so the hook still sees a live page.
Atlas::~Atlas() {
    if (g_Hooks.disposePageTexture)
        for (auto& p : pages) g_Hooks.disposePageTexture(p.get());
}

// With duplicate names the first region in file order wins. The pointer belongs to the atlas and
// dies with it.
AtlasRegion* Atlas::FindRegion(const std::string& name) const {
    for (auto& r : regions)
        if (r->name == name) return r.get();
    return nullptr;
}

// ---- Attachments -------------------------------------------------------

void RegionAttachment::SetRegion(AtlasRegion* r) {
    // Corners and UVs are both derived from the region, so assigning the field alone would leave
    // them stale. A null region refreshes the corners but keeps the old UVs.
    region = r;
    UpdateOffset();
}

// Caches the four corners in bone space, so it has to run again after a change to the region,
// size, scale, rotation or position. Without a region the attachment's own size stands in for the
// region's.
void RegionAttachment::UpdateOffset() {
    const float rw = region ? float(region->width) : width, rh = region ? float(region->height) : height;
    const float ow = region && region->originalWidth > 0 ? float(region->originalWidth) : rw;
    const float oh = region && region->originalHeight > 0 ? float(region->originalHeight) : rh;
    const float rsx = ow != 0 ? width / ow * scaleX : scaleX;
    const float rsy = oh != 0 ? height / oh * scaleY : scaleY;
    const float ox = region ? region->offsetX : 0, oy = region ? region->offsetY : 0;
    // The quad covers only the trimmed pixels, placed inside the untrimmed image centred on the
    // origin. With width 100, original width 50 and scale 1, one pixel is 2 units; a region 40
    // wide at offset 5 then runs from -50 + 10 = -40 to -40 + 80 = 40.
    const float lx = -width / 2 * scaleX + ox * rsx, ly = -height / 2 * scaleY + oy * rsy;
    const float lx2 = lx + rw * rsx, ly2 = ly + rh * rsy;
    const float c = std::cos(rotation * kDegRad), s = std::sin(rotation * kDegRad);
    // Corner order is bottom left, top left, top right, bottom right with y up. The UV tables
    // below follow the same order, so they can only change together.
    const float corners[8] = {lx, ly, lx, ly2, lx2, ly2, lx2, ly};
    for (int i = 0; i < 4; ++i) {
        const float px = corners[2 * i], py = corners[2 * i + 1];
        offset[2 * i] = px * c - py * s + x;
        offset[2 * i + 1] = px * s + py * c + y;
    }
    if (!region) return;
    const float u = region->u, v = region->v, u2 = region->u2, v2 = region->v2;
    // For a turned region the bottom left corner samples (u, v) and the top left (u2, v). In the
    // upright case the bottom corners take v2, because v grows down the page while local y grows
    // up.
    if (region->degrees == 90) {
        const float t[8] = {u, v, u2, v, u2, v2, u, v2};
        std::memcpy(uvs, t, sizeof t);
    } else {
        const float t[8] = {u, v2, u, v, u2, v, u2, v2};
        std::memcpy(uvs, t, sizeof t);
    }
}

void RegionAttachment::ComputeWorldVertices(const Bone& bone, float* out) const {
    for (int i = 0; i < 4; ++i) bone.LocalToWorld(offset[2 * i], offset[2 * i + 1], &out[2 * i], &out[2 * i + 1]);
}

void VertexAttachment::ComputeWorldVertices(const Slot& slot, float* out) const {
    // A deform timeline's offsets, when they are for this attachment (or the
    // mesh whose geometry a linked mesh shares) and of its vertex list's size.
    const Attachment* geometry = this;
    // A linked mesh draws its parent's geometry, so offsets recorded for the parent fit it as
    // well.
    if (type == ATTACHMENT_LINKED_MESH || type == ATTACHMENT_MESH)
        if (const MeshAttachment* parent = static_cast<const MeshAttachment*>(this)->parentMesh) geometry = parent;
    const bool weighted = !bones.empty();
    // Weighted vertices are stored as x, y, weight for each influence, but a deform holds only x
    // and y. Three influences make 9 floats here and need 6 offsets.
    const size_t offsets = weighted ? vertices.size() / 3 * 2 : vertices.size();
    // A deform left over from another attachment, or of another length, is ignored and the plain
    // vertices are used. This check is also what keeps the deform indexing below within bounds.
    const float* deform = (!slot.deform.empty() && slot.deform.size() == offsets &&
                           (slot.deformAttachment == this || slot.deformAttachment == geometry))
                              ? slot.deform.data()
                              : nullptr;
    if (!weighted) {
        for (int32_t i = 0; i + 1 < worldVerticesLength && size_t(i + 1) < vertices.size(); i += 2) {
            const float lx = vertices[i] + (deform ? deform[i] : 0), ly = vertices[i + 1] + (deform ? deform[i + 1] : 0);
            slot.bone->LocalToWorld(lx, ly, &out[i], &out[i + 1]);
        }
        return;
    }
    if (deform) {
        const auto& skBones = slot.bone->skeleton->bones;
        size_t b = 0, v = 0, f = 0;
        // bones is a run-length list: a count, then that many skeleton bone indices, for each
        // output vertex. With 2, 0, 3 the vertex blends bones 0 and 3. Each influence moves v by 3
        // and f by 2; if either step got out of line, all later vertices would read wrong data.
        for (int32_t i = 0; i + 1 < worldVerticesLength; i += 2) {
            float wx = 0, wy = 0;
            const int32_t k = bones[b++];
            for (int32_t j = 0; j < k; ++j, ++b, v += 3, f += 2) {
                const Bone& bone = *skBones[size_t(bones[b])];
                float px, py;
                // Offsets are added in the influencing bone's local space, before the transform,
                // so they turn and scale with that bone.
                bone.LocalToWorld(vertices[v] + deform[f], vertices[v + 1] + deform[f + 1], &px, &py);
                wx += px * vertices[v + 2];
                wy += py * vertices[v + 2];
            }
            out[i] = wx;
            out[i + 1] = wy;
        }
        return;
    }
    // The same walk without offsets. Weights are used as stored and not normalised, so they have
    // to add up to 1 for a vertex to stay in place.
    const auto& skBones = slot.bone->skeleton->bones;
    size_t b = 0, v = 0;
    for (int32_t i = 0; i + 1 < worldVerticesLength; i += 2) {
        float wx = 0, wy = 0;
        const int32_t k = bones[b++];
        for (int32_t j = 0; j < k; ++j, ++b, v += 3) {
            const Bone& bone = *skBones[size_t(bones[b])];
            float px, py;
            bone.LocalToWorld(vertices[v], vertices[v + 1], &px, &py);
            wx += px * vertices[v + 2];
            wy += py * vertices[v + 2];
        }
        out[i] = wx;
        out[i + 1] = wy;
    }
}

void MeshAttachment::UpdateUVs() {
    uvs.resize(regionUVs.size());
    // Without a region the mesh's own coordinates pass through unchanged.
    if (!region) {
        uvs = regionUVs;
        return;
    }
    const float u = region->u, v = region->v, du = region->u2 - u, dv = region->v2 - v;
    for (size_t i = 0; i + 1 < regionUVs.size(); i += 2) {
        // A turned region swaps the axes: the mesh's v runs backwards along the page's u, and its
        // u runs down the page's v. For a region from (0, 0) to (0.1, 0.3), the mesh corner (0, 0)
        // lands on (0.1, 0) and (1, 0) on (0.1, 0.3).
        if (region->degrees == 90) {
            uvs[i] = region->u2 - regionUVs[i + 1] * du;
            uvs[i + 1] = v + regionUVs[i] * dv;
        } else {
            uvs[i] = u + regionUVs[i] * du;
            uvs[i + 1] = v + regionUVs[i + 1] * dv;
        }
    }
}

RegionAttachment* AtlasAttachmentLoader::NewRegion(const std::string& name, const std::string& path,
                                                   std::string* error) const {
    // The lookup goes by path; name only labels the attachment and the message. A missing atlas is
    // reported like a missing region.
    AtlasRegion* r = atlas ? atlas->FindRegion(path) : nullptr;
    if (!r) {
        if (error) *error = "Region not found in atlas: " + path + " (region attachment: " + name + ")";
        return nullptr;
    }
    auto* a = new RegionAttachment();
    a->name = name;
    a->path = path;
    // The field is set directly, without SetRegion, because the size and placement are not filled
    // in yet. UpdateOffset has to run once they are. The region stays owned by the atlas, which
    // must outlive the attachment.
    a->region = r;
    return a;
}

MeshAttachment* AtlasAttachmentLoader::NewMesh(const std::string& name, const std::string& path,
                                               std::string* error) const {
    AtlasRegion* r = atlas ? atlas->FindRegion(path) : nullptr;
    if (!r) {
        if (error) *error = "Region not found in atlas: " + path + " (mesh attachment: " + name + ")";
        return nullptr;
    }
    auto* a = new MeshAttachment();
    a->name = name;
    a->path = path;
    // UpdateUVs has to follow once regionUVs is loaded; no page coordinates are computed here.
    a->region = r;
    return a;
}

// ---- Skins and data ----------------------------------------------------

namespace {
// The separator keeps keys apart: without it, slot 1 with "2x" and slot 12 with "x" would both
// become "12x".
std::string SkinKey(int32_t slot, const std::string& name) { return std::to_string(slot) + '\x1f' + name; }
}  // namespace

// A repeated slot and name replaces the attachment in place and keeps its position in entries.
// index stores positions, so erasing or reordering entries would make lookups return the wrong
// attachment.
void Skin::SetAttachment(int32_t slotIndex, const std::string& n, Attachment* a) {
    std::string key = SkinKey(slotIndex, n);
    auto it = index.find(key);
    if (it != index.end()) {
        entries[it->second].attachment = a;
        return;
    }
    index.emplace(std::move(key), entries.size());
    entries.push_back({slotIndex, n, a});
}

Attachment* Skin::GetAttachment(int32_t slotIndex, const std::string& n) const {
    auto it = index.find(SkinKey(slotIndex, n));
    return it == index.end() ? nullptr : entries[it->second].attachment;
}

// Entries of the other skin win over existing ones with the same slot and name. Attachment
// pointers are shared, not cloned.
void Skin::AddSkin(const Skin& other) {
    for (const Entry& e : other.entries) SetAttachment(e.slotIndex, e.name, e.attachment);
}

SkeletonData::SkeletonData() = default;
// Destroying unique_ptr elements needs their complete types, which the includes above provide.
SkeletonData::~SkeletonData() = default;

template <class T>
static T* FindNamed(const std::vector<std::unique_ptr<T>>& v, const std::string& name) {
    // Linear search; the first match wins, and the data keeps ownership of the result.
    for (auto& p : v)
        if (p->name == name) return p.get();
    return nullptr;
}
BoneData* SkeletonData::FindBone(const std::string& n) const { return FindNamed(bones, n); }
SlotData* SkeletonData::FindSlot(const std::string& n) const { return FindNamed(slots, n); }
Skin* SkeletonData::FindSkin(const std::string& n) const { return FindNamed(skins, n); }
EventData* SkeletonData::FindEvent(const std::string& n) const { return FindNamed(events, n); }
Animation* SkeletonData::FindAnimation(const std::string& n) const { return FindNamed(animations, n); }

// ---- Bones -------------------------------------------------------------

void Bone::SetToSetupPose() {
    // Skeleton::UpdateWorldTransform returns early while the pose counts as unchanged, so code
    // that writes local bone values has to announce it or the old matrices stay in use.
    skeleton->PoseChanged();
    x = data->x;
    y = data->y;
    rotation = data->rotation;
    scaleX = data->scaleX;
    scaleY = data->scaleY;
    shearX = data->shearX;
    shearY = data->shearY;
}

void Bone::UpdateWorldTransform() {
    // Starts again from the local pose, discarding adjustments made to the applied values since
    // the last pass. The local pose itself is left alone.
    ax = x, ay = y, arotation = rotation, ascaleX = scaleX, ascaleY = scaleY, ashearX = shearX, ashearY = shearY;
    UpdateAppliedTransform();
}

void Bone::UpdateAppliedTransform() {
    // The bone's y axis sits 90 degrees past its x axis, and each shear angle moves one axis only.
    // With rotation 90, scales 2 and 3 and no shear, the x axis becomes (0, 2) and the y axis (-3,
    // 0).
    const float rx = (arotation + ashearX) * kDegRad, ry = (arotation + 90 + ashearY) * kDegRad;
    const float la = std::cos(rx) * ascaleX, lb = std::cos(ry) * ascaleY;
    const float lc = std::sin(rx) * ascaleX, ld = std::sin(ry) * ascaleY;
    float pa, pb, pc, pd;
    const float px = parent ? parent->mx : 0, py = parent ? parent->my : 0;
    if (parent) {
        pa = parent->ma, pb = parent->mb, pc = parent->mc, pd = parent->md;
    } else {
        // For a root the skeleton's scale acts as the parent matrix. Its position is left out and
        // added on conversion to world, so moving a skeleton needs no new matrices.
        pa = skeleton->scaleX, pb = 0, pc = 0, pd = skeleton->scaleY;
    }
    // The origin uses the parent's full matrix and has to be computed before ParentBasis
    // overwrites it: the transform mode limits inherited rotation and scale, never where the bone
    // is attached.
    mx = pa * ax + pb * ay + px;
    my = pc * ax + pd * ay + py;
    ParentBasis(&pa, &pb, &pc, &pd);
    ma = pa * la + pb * lc;
    mb = pa * lb + pb * ld;
    mc = pc * la + pd * lc;
    md = pc * lb + pd * ld;
}

// Takes the direction back through the inverse of the inherited basis to find the local rotation
// that points the bone's x axis along it. Under a parent turned by 30 degrees, a model angle of 90
// gives 60.
float Bone::LocalRotationFor(float modelAngleDeg) const {
    float pa, pb, pc, pd;
    ParentBasis(&pa, &pb, &pc, &pd);
    const float dx = std::cos(modelAngleDeg * kDegRad), dy = std::sin(modelAngleDeg * kDegRad);
    const float det = pa * pd - pb * pc;
    // A collapsed parent basis has no inverse, so the current applied rotation is kept.
    if (det == 0 || !std::isfinite(det)) return arotation;
    const float lx = (pd * dx - pb * dy) / det, ly = (pa * dy - pc * dx) / det;
    // UpdateAppliedTransform adds the x shear to the rotation again, so it is taken off here.
    return std::atan2(ly, lx) / kDegRad - ashearX;
}

void Bone::ParentBasis(float* oa, float* ob, float* oc, float* od) const {
    float pa = skeleton->scaleX, pb = 0, pc = 0, pd = skeleton->scaleY;
    if (parent) {
        pa = parent->ma;
        pb = parent->mb;
        pc = parent->mc;
        pd = parent->md;
    }
    // Roots ignore their transform mode and inherit the skeleton's scale in full.
    switch (parent ? data->transformMode : TRANSFORM_NORMAL) {
    case TRANSFORM_ONLY_TRANSLATION:
        pa = skeleton->scaleX, pb = 0, pc = 0, pd = skeleton->scaleY;
        break;
    case TRANSFORM_NO_ROTATION_OR_REFLECTION: {
        // Keeps the parent's axis scale but drops its direction. The determinant divided by the x
        // length gives the y scale, and fabs removes mirroring. A parent turned by 90 degrees with
        // scales 2 and 3 has determinant 6, so the result is 2 and 6 / 2 = 3. A nearly zero x axis
        // gives 0 instead of a huge quotient.
        const float s = std::hypot(pa, pc);
        const float sy = s > 1e-4f ? std::fabs(pa * pd - pb * pc) / s : 0;
        pa = s, pb = 0, pc = 0, pd = sy;
        break;
    }
    case TRANSFORM_NO_SCALE:
    case TRANSFORM_NO_SCALE_OR_REFLECTION: {
        // Builds unit axes from the direction of the parent's x axis. TRANSFORM_NO_SCALE still
        // passes on a mirrored parent, seen as a negative determinant, by reversing the y axis;
        // the other mode does not.
        const float r = std::atan2(pc, pa);
        const float flip = (data->transformMode == TRANSFORM_NO_SCALE && pa * pd - pb * pc < 0) ? -1.0f : 1.0f;
        const float c = std::cos(r), s = std::sin(r);
        pa = c, pb = -s * flip, pc = s, pd = c * flip;
        break;
    }
    default: break;
    }
    *oa = pa, *ob = pb, *oc = pc, *od = pd;
}

void PointAttachment::ComputeWorldPosition(const Bone& bone, float* wx, float* wy) const {
    bone.LocalToWorld(x, y, wx, wy);
}

float PointAttachment::ComputeWorldRotation(const Bone& bone) const {
    // The angle goes through the bone matrix as a direction, so mirroring and uneven scale affect
    // it: 0 degrees on an unrotated bone with x scale -1 gives 180.
    const float c = std::cos(rotation * kDegRad), s = std::sin(rotation * kDegRad);
    // The direction in model space, then on screen (y down) counter-clockwise.
    const float dx = bone.ma * c + bone.mb * s, dy = bone.mc * c + bone.md * s;
    return std::atan2(dy, dx) / kDegRad;
}

float Bone::WorldX() const { return skeleton->x + mx; }
// Model y points up and world y down, hence the subtraction, which LocalToWorld and WorldToLocal
// have to match.
float Bone::WorldY() const { return skeleton->y - my; }
float Bone::WorldRotationX() const { return std::atan2(mc, ma) / kDegRad; }
float Bone::WorldRotationY() const { return std::atan2(md, mb) / kDegRad; }
// Scales are axis lengths, so they are never negative; a mirrored bone shows up in its world
// rotations instead.
float Bone::WorldScaleX() const { return std::hypot(ma, mc); }
float Bone::WorldScaleY() const { return std::hypot(mb, md); }

void Bone::LocalToWorld(float lx, float ly, float* wx, float* wy) const {
    *wx = skeleton->x + mx + ma * lx + mb * ly;
    *wy = skeleton->y - (my + mc * lx + md * ly);
}

// Undoes LocalToWorld: first the skeleton position and y flip, then the bone's origin, then its 2
// by 2 matrix. A bone scaled to zero has no inverse and gives (0, 0).
void Bone::WorldToLocal(float wx, float wy, float* lx, float* ly) const {
    const float dx = (wx - skeleton->x) - mx, dy = (skeleton->y - wy) - my;
    const float det = ma * md - mb * mc;
    if (det == 0 || !std::isfinite(det)) {
        *lx = *ly = 0;
        return;
    }
    *lx = (md * dx - mb * dy) / det;
    *ly = (ma * dy - mc * dx) / det;
}

// Gives coordinates in the space of the bone's own x and y, the form needed to place it at a world
// point. A root has only the skeleton's scale to undo, and a zero scale gives 0 on that axis.
void Bone::WorldToParentLocal(float wx, float wy, float* lx, float* ly) const {
    if (parent) {
        parent->WorldToLocal(wx, wy, lx, ly);
        return;
    }
    *lx = skeleton->scaleX != 0 ? (wx - skeleton->x) / skeleton->scaleX : 0;
    *ly = skeleton->scaleY != 0 ? (skeleton->y - wy) / skeleton->scaleY : 0;
}

// ---- Slots and skeletons -----------------------------------------------

void Slot::SetToSetupPose() {
    bone->skeleton->PoseChanged();
    color = data->color;
    hasDarkColor = data->hasDarkColor;
    darkColor = data->darkColor;
    deform.clear();
    deformAttachment = nullptr;
    // Resolved through the skeleton's current skin, so the same setup name can give different
    // attachments, or null when no skin has it.
    attachment = data->attachmentName.empty() ? nullptr
                                              : bone->skeleton->GetAttachment(data->index, data->attachmentName);
}

// Relies on each data object's index being its position in its list, and on parents coming before
// children, since a bone's parent is looked up among those already built. The data is only
// borrowed and has to outlive the skeleton.
Skeleton::Skeleton(SkeletonData* d) : data(d) {
    bones.reserve(d->bones.size());
    for (auto& bd : d->bones) {
        auto b = std::make_unique<Bone>();
        b->data = bd.get();
        b->skeleton = this;
        b->parent = bd->parent ? bones[size_t(bd->parent->index)].get() : nullptr;
        // Needs data and skeleton to be set already, as it reads both.
        b->SetToSetupPose();
        bones.push_back(std::move(b));
    }
    slots.reserve(d->slots.size());
    for (auto& sd : d->slots) {
        auto s = std::make_unique<Slot>();
        s->data = sd.get();
        s->bone = bones[size_t(sd->boneData->index)].get();
        // Holds plain pointers to slots owned by the slots list. SetSlotsToSetupPose later writes
        // it by index, so it needs one entry for each slot.
        drawOrder.push_back(s.get());
        slots.push_back(std::move(s));
    }
    for (auto& cd : d->ikConstraints) {
        auto c = std::make_unique<IkConstraint>();
        c->data = cd.get();
        for (BoneData* bd : cd->bones) c->bones.push_back(bones[size_t(bd->index)].get());
        c->target = bones[size_t(cd->target->index)].get();
        ikConstraints.push_back(std::move(c));
    }
    for (auto& cd : d->transformConstraints) {
        auto c = std::make_unique<TransformConstraint>();
        c->data = cd.get();
        for (BoneData* bd : cd->bones) c->bones.push_back(bones[size_t(bd->index)].get());
        c->target = bones[size_t(cd->target->index)].get();
        transformConstraints.push_back(std::move(c));
    }
    for (auto& cd : d->pathConstraints) {
        auto c = std::make_unique<PathConstraint>();
        c->data = cd.get();
        for (BoneData* bd : cd->bones) c->bones.push_back(bones[size_t(bd->index)].get());
        // A path constraint follows a slot rather than a bone, unlike the other two kinds.
        c->target = slots[size_t(cd->target->index)].get();
        pathConstraints.push_back(std::move(c));
    }
    // Update order: by `order`, then kind, then file order (a stable sort).
    for (size_t i = 0; i < ikConstraints.size(); ++i) updateOrder.push_back({0, int32_t(i)});
    // Each entry pairs a kind (0 ik, 1 transform, 2 path) with an index into that kind's list.
    // Adding them in this sequence lets the stable sort settle equal orders.
    for (size_t i = 0; i < transformConstraints.size(); ++i) updateOrder.push_back({1, int32_t(i)});
    for (size_t i = 0; i < pathConstraints.size(); ++i) updateOrder.push_back({2, int32_t(i)});
    auto orderOf = [this](const std::pair<int32_t, int32_t>& e) {
        if (e.first == 0) return ikConstraints[size_t(e.second)]->data->order;
        if (e.first == 1) return transformConstraints[size_t(e.second)]->data->order;
        return pathConstraints[size_t(e.second)]->data->order;
    };
    std::stable_sort(updateOrder.begin(), updateOrder.end(),
                     [&](const auto& a, const auto& b) { return orderOf(a) < orderOf(b); });
    // Runs last because it also fills the constraints' values, and the slot reset looks up
    // attachments through the finished skeleton.
    SetBonesToSetupPose();
    SetSlotsToSetupPose();
}

// Returns true only when the matrices were rebuilt; worldVersion then changes, so it can serve as
// a key for results derived from them. The skeleton's position is not compared, as the matrices do
// not contain it.
bool Skeleton::UpdateWorldTransform() {
    uint32_t scales[2];
    // Scales are compared as bits, so a NaN scale equals itself and does not force a rebuild on
    // each call. 0 and -0 count as different, which costs only one extra rebuild.
    std::memcpy(&scales[0], &scaleX, 4);
    std::memcpy(&scales[1], &scaleY, 4);
    if (worldVersion != 0 && worldPose_ == poseVersion && scales[0] == worldScales_[0] &&
        scales[1] == worldScales_[1])
        return false;
    for (auto& b : bones) b->UpdateWorldTransform();  // parents come first in the data
    // Needs all bones composed first, since a constraint's target may come later in the list than
    // the bones it moves.
    Constraints_Apply(*this);
    worldPose_ = poseVersion;
    worldScales_[0] = scales[0];
    worldScales_[1] = scales[1];
    if (++worldVersion == 0) worldVersion = 1;  // 0 means never computed
    return true;
}

void Skeleton::SetToSetupPose() {
    SetBonesToSetupPose();
    SetSlotsToSetupPose();
}

// Resets the constraints' mixes and settings as well, not just the bones, so values set on them by
// hand are lost here.
void Skeleton::SetBonesToSetupPose() {
    for (auto& b : bones) b->SetToSetupPose();
    for (auto& c : ikConstraints) {
        c->mix = c->data->mix;
        c->softness = c->data->softness;
        c->bendDirection = c->data->bendDirection;
        c->compress = c->data->compress;
        c->stretch = c->data->stretch;
    }
    for (auto& c : transformConstraints) {
        c->rotateMix = c->data->rotateMix;
        c->translateMix = c->data->translateMix;
        c->scaleMix = c->data->scaleMix;
        c->shearMix = c->data->shearMix;
    }
    for (auto& c : pathConstraints) {
        c->position = c->data->position;
        c->spacing = c->data->spacing;
        c->rotateMix = c->data->rotateMix;
        c->translateMix = c->data->translateMix;
    }
}

void Skeleton::SetSlotsToSetupPose() {
    for (size_t i = 0; i < slots.size(); ++i) {
        // Puts the draw order back to data order, undoing any reordering.
        drawOrder[i] = slots[i].get();
        slots[i]->SetToSetupPose();
    }
}

Bone* Skeleton::FindBone(const std::string& name) const {
    for (auto& b : bones)
        if (b->data->name == name) return b.get();
    return nullptr;
}

Slot* Skeleton::FindSlot(const std::string& name) const {
    for (auto& s : slots)
        if (s->data->name == name) return s.get();
    return nullptr;
}

int32_t Skeleton::FindSlotIndex(const std::string& name) const {
    Slot* s = FindSlot(name);
    // Returns the index in the setup data, or -1 for an unknown name.
    return s ? s->data->index : -1;
}

// Slots keep the attachments they already show; SetSlotsToSetupPose has to run for the new skin to
// appear in them. An unknown name leaves the current skin in place.
bool Skeleton::SetSkinByName(const std::string& name) {
    Skin* s = data->FindSkin(name);
    if (!s) return false;
    skin = s;
    return true;
}

IkConstraint* Skeleton::FindIkConstraint(const std::string& name) const {
    for (auto& c : ikConstraints)
        if (c->data->name == name) return c.get();
    return nullptr;
}

TransformConstraint* Skeleton::FindTransformConstraint(const std::string& name) const {
    for (auto& c : transformConstraints)
        if (c->data->name == name) return c.get();
    return nullptr;
}

PathConstraint* Skeleton::FindPathConstraint(const std::string& name) const {
    for (auto& c : pathConstraints)
        if (c->data->name == name) return c.get();
    return nullptr;
}

// The current skin comes first. A slot and name it lacks, or holds as null, falls through to the
// default skin, which is not searched twice when it is the current one.
Attachment* Skeleton::GetAttachment(int32_t slotIndex, const std::string& name) const {
    if (skin)
        if (Attachment* a = skin->GetAttachment(slotIndex, name)) return a;
    if (data->defaultSkin && data->defaultSkin != skin) return data->defaultSkin->GetAttachment(slotIndex, name);
    return nullptr;
}

}  // namespace skel
