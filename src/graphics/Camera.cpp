// Cameras and the camera table.
#include "graphics/Camera.h"

#include <cmath>
#include <cstring>

#include "core/Error_Raise.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/Event.h"

// Keeps the cameras in a growable table and turns each one's view rectangle, angle and target into
// view and projection matrices for the renderer. Update runs the camera's script or follows its
// target, and ApplyMatrices then hands the result to the graphics layer, rebuilding first if the
// camera is dirty. The manager creates, finds, clones, destroys, saves and loads cameras, with a
// last-found index and nine fixed slots to shorten lookups. Instances, rooms and scripts are
// reached through hooks, so those must be set before target following or camera scripts can do
// anything.
CCameraManager g_CameraManager;
int32_t g_DefaultCameraID = -1;
CCamera g_ViewCameras[16];

namespace {
CameraHooks s_hooks;
void (*s_destroyListener)(int32_t) = nullptr;
constexpr float kDegToRad = 0.017453292f;

void SetScriptNumber(RValue* cell, double v) { RValue_InitReal(cell, v); }

// A matrix without an inverse yields a copy of the input, so the inverse fields hold defined
// values even then.
void Invert(Matrix44* out, const Matrix44* m) {
    Matrix44 copy = *m;
    if (!Matrix_Invert(out, &copy)) *out = *m;
}

// Must follow every change of view or projection. The two single inverses are not touched here, so
// callers refresh those themselves.
void RecomputeDerived(CCamera* c) {
    Matrix_Multiply(&c->viewProjection, &c->view, &c->projection);
    Invert(&c->invViewProjection, &c->viewProjection);
    CCamera::Update2DFlag(c);
}

// Only cells that hold an object are reported; plain script indices need no protection from the
// collector. Cameras outside the manager's table are not visited.
void CamerasRootProvider(GCRootSink sink) {
    // Methods held in script cells stay alive while their camera does.
    g_CameraManager.ForEach([sink](CCamera* c) {
        for (RValue* cell : {&c->beginScript, &c->endScript, &c->updateScript})
            if (cell->Kind() == VALUE_OBJECT && cell->pObj) sink(cell->pObj);
    });
}
}  // namespace

bool Camera_Mode() { return g_Version2Header; }

// The whole struct is replaced, so a hook left unset in the new one is gone even if it was set
// before.
void Camera_SetHooks(const CameraHooks& hooks) { s_hooks = hooks; }
void Camera_SetDestroyListener(void (*listener)(int32_t)) { s_destroyListener = listener; }

void Camera_InitModule() {
    for (CCamera& c : g_ViewCameras) CCamera::Init(&c);
    GC_AddRootProvider(CamerasRootProvider);
}

void Camera_ShutdownModule() {
    // The provider goes first, so a collection can no longer walk the table while its cameras are
    // being freed.
    GC_RemoveRootProvider(CamerasRootProvider);
    for (CCamera& c : g_ViewCameras) CCamera::Free(&c);
    g_CameraManager.Shutdown();
}

// ---------------------------------------------------------------------------
void CCamera::Init(CCamera* c) {
    Matrix_Identity(&c->projection);
    c->view = c->viewProjection = c->invProjection = c->invView = c->invViewProjection = c->projection;
    c->viewX = c->viewY = c->viewWidth = c->viewHeight = 0;
    c->speedX = c->speedY = c->borderX = c->borderY = 0;
    c->angle = 0;
    c->target = -1;
    c->id = -1;
    SetScriptNumber(&c->beginScript, -1);
    SetScriptNumber(&c->endScript, -1);
    SetScriptNumber(&c->updateScript, -1);
    c->is2D = true;
    c->dirty = false;
    c->temporary = false;
    c->kept = false;
}

void CCamera::Free(CCamera* c) {
    RValue_Free(&c->beginScript);
    RValue_Free(&c->endScript);
    RValue_Free(&c->updateScript);
}

// The tested projection terms are the ones that mix x, y and depth or divide by depth; the two
// view terms let x or y change depth. A view merely turned around the depth axis still counts as
// 2D, because its rotation terms are not tested.
void CCamera::Update2DFlag(CCamera* c) {
    const float* p = c->projection.m;
    const float* v = c->view.m;
    c->is2D = p[11] == 0 && p[4] == 0 && p[8] == 0 && p[1] == 0 && p[9] == 0 && p[2] == 0 && p[6] == 0 &&
              v[2] == 0 && v[6] == 0;
}

// Builds all matrices from the view size, the angle and a centre point. The angle turns the up
// vector: at 90 degrees a is about -1.571 and up becomes (-1, 0, 0). viewX and viewY are not read,
// so the caller must derive the centre from them.
static void BuildAround(CCamera* c, float cx, float cy, bool perspective) {
    float a = -c->angle * kDegToRad;
    float up[3] = {std::sin(a), std::cos(a), 0};
    // In perspective the eye sits one view width away, so a 640 wide view is seen from 640 units
    // and the plane at z 0 keeps its size on screen. The orthographic eye at -16000 with a far
    // plane of 32000 covers z from -16000 to 16000.
    float eye[3] = {cx, cy, perspective ? -c->viewWidth : -16000.0f};
    float at[3] = {cx, cy, 0};
    Matrix_BuildLookAt(&c->view, eye, at, up);
    if (perspective)
        Matrix_BuildProjectionPerspective(&c->projection, 1.0f, -(c->viewHeight / c->viewWidth), 1.0f, 32000.0f);
    else
        Matrix_BuildProjectionOrtho(&c->projection, c->viewWidth, c->viewHeight, 0.0f, 32000.0f);
    Invert(&c->invView, &c->view);
    Invert(&c->invProjection, &c->projection);
    RecomputeDerived(c);
    c->dirty = false;
}

void CCamera::BuildOrthoView(CCamera* c, float cx, float cy) { BuildAround(c, cx, cy, false); }
void CCamera::BuildPerspectiveView(CCamera* c, float cx, float cy) { BuildAround(c, cx, cy, true); }

// Turns the top-left rectangle into a centre: a 640 by 480 view at (100, 50) is built around (420,
// 290). The kind of projection is kept by testing element 11, which is nonzero only for a
// perspective one.
void CCamera::RebuildView(CCamera* c) {
    float cx = c->viewX + c->viewWidth * 0.5f, cy = c->viewY + c->viewHeight * 0.5f;
    BuildAround(c, cx, cy, c->projection.m[11] != 0.0f);
}

// The view rectangle and angle stay as they were, so a later rebuild, such as one caused by the
// dirty flag, replaces the matrix set here.
void CCamera::SetViewMat(CCamera* c, const Matrix44* m) {
    c->view = *m;
    Invert(&c->invView, &c->view);
    RecomputeDerived(c);
}

void CCamera::SetProjMat(CCamera* c, const Matrix44* m) {
    c->projection = *m;
    Invert(&c->invProjection, &c->projection);
    RecomputeDerived(c);
}

void CCamera::ApplyMatrices(CCamera* c) {
    // The rebuild has to come before any matrix is read, or this frame would use the ones from
    // before the change.
    if (c->dirty) RebuildView(c);
    GR_View_SetFromMatrices(&c->view, &c->projection, &c->invView, &c->invViewProjection);
    // The flip is made on a copy; the camera's own projection and the matrices given to the view
    // code stay unflipped. Adding 0.0f turns a negative zero into a plain zero.
    Matrix44 proj = c->projection;
    if (g_VerticalSign > 0) {
        // The window's rows run the other way from the camera's y axis (the
        // 2D view without cameras builds the same flip into its projection);
        // surfaces take the camera's projection as it is.
        for (int row = 0; row < 4; ++row) proj.m[row * 4 + 1] = -c->projection.m[row * 4 + 1] + 0.0f;
    }
    Graphics::SetMatrix(0, c->view.m);
    Graphics::SetMatrix(1, proj.m);
}

// Runs a method or script index held in the cell and tells whether there was one. While it runs,
// event_object holds the camera's id; the old value is restored afterwards, so calls nested in
// another event leave that event's value intact. The result is true for any method or any index
// but -1, even when no hook was there to run it.
bool CCamera::RunScript(CCamera* c, RValue* cell) {
    int32_t saved = event_object;
    event_object = c->id;
    bool ran = false;
    CInstance* inst = g_CameraManager.ScriptInstance();
    if (cell->Kind() == VALUE_OBJECT) {
        if (s_hooks.callMethod) s_hooks.callMethod(cell, inst);
        ran = true;
    } else {
        int32_t index = -1;
        switch (cell->Kind()) {
            case VALUE_REAL:
            case VALUE_BOOL: index = (int32_t)cell->val; break;
            case VALUE_INT32: index = cell->v32; break;
            case VALUE_INT64: index = (int32_t)cell->v64; break;
            default: break;
        }
        if (index != -1) {
            if (inst && s_hooks.runScript) s_hooks.runScript(index, inst);
            ran = true;
        }
    }
    event_object = saved;
    return ran;
}

void CCamera::Begin(CCamera* c) { RunScript(c, &c->beginScript); }
void CCamera::End(CCamera* c) { RunScript(c, &c->endScript); }

void CCamera::Update(CCamera* c) {
    // A script takes over from target following: the target is looked at only when no update
    // script is set. A target that cannot be found leaves the view where it is.
    if (!RunScript(c, &c->updateScript) && c->target >= 0) {
        float ix = 0, iy = 0;
        if (s_hooks.findTarget && s_hooks.findTarget(c->target, &ix, &iy)) {
            // Rounding down to whole units keeps the view from landing on fractions of the
            // target's position.
            float tx = std::floor(ix), ty = std::floor(iy);
            float x = c->viewX, y = c->viewY, w = c->viewWidth, h = c->viewHeight;
            float bx = c->borderX, by = c->borderY, sx = c->speedX, sy = c->speedY;
            // Moves one axis just enough to keep the target b units inside the view. With t 500, b
            // 100, pos 450 and size 640 the near edge is too close, giving 400; with t 1000 and
            // pos 400 the far edge is, giving 1100 - 640 = 460. Borders that together fill the
            // view, such as 400 each in 640, leave no free zone, so the target is centred.
            auto follow = [](float t, float b, float pos, float size) {
                if (2 * b >= size) return t - size * 0.5f;
                if (pos > t - b) return t - b;
                if (t + b > pos + size) return t + b - size;
                return pos;
            };
            float nx = follow(tx, bx, x, w), ny = follow(ty, by, y, h);
            if (nx < 0) nx = 0;
            if (ny < 0) ny = 0;
            int rw = 0, rh = 0;
            if (s_hooks.roomSize && s_hooks.roomSize(&rw, &rh)) {
                // Applied after the clamp to zero, so the far edge of the room decides: a 640 wide
                // view in a 320 wide room ends at -320.
                if (nx + w > (float)rw) nx = (float)rw - w;
                if (ny + h > (float)rh) ny = (float)rh - h;
            }
            // Caps the step from the old position. A negative speed means no cap, and 0 holds the
            // axis still. With pos 100, n 180 and speed 5 the result is 105. It runs after the
            // room clamp, so a view outside the room comes back at this speed and not in one jump.
            auto limit = [](float n, float pos, float speed) {
                if (speed < 0) return n;
                if (n < pos && pos - n > speed) return pos - speed;
                if (n > pos && n - pos > speed) return pos + speed;
                return n;
            };
            nx = limit(nx, x, sx);
            ny = limit(ny, y, sy);
            c->viewX = nx;
            c->viewY = ny;
            BuildAround(c, nx + w * 0.5f, ny + h * 0.5f, c->projection.m[11] != 0.0f);
        }
    }
    // Following a target has already cleared the flag through BuildAround, so this serves the
    // cameras that were moved by a script or have no target.
    if (c->dirty) RebuildView(c);
}

// Only matrices, rectangle and angle are taken over; the destination keeps its own id, target,
// follow settings and scripts.
void CCamera::CopyTransforms(CCamera* c, const CCamera* s) {
    c->projection = s->projection;
    c->view = s->view;
    c->viewProjection = s->viewProjection;
    c->invProjection = s->invProjection;
    c->invView = s->invView;
    c->invViewProjection = s->invViewProjection;
    c->viewX = s->viewX;
    c->viewY = s->viewY;
    c->viewWidth = s->viewWidth;
    c->viewHeight = s->viewHeight;
    c->angle = s->angle;
}

// Accepts numbers and function objects; any other value, an object that is not callable included,
// raises an error naming the builtin.
static void StoreCell(RValue* cell, const RValue* v, const char* builtin) {
    uint32_t k = v->Kind();
    bool ok = k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL ||
              (k == VALUE_OBJECT && v->pObj && JS_IsFunctionObject(v->pObj));
    if (!ok) Error_Raise("%s :: invalid script reference", builtin);
    RValue_Assign(cell, v);
}

void CCamera::SetBeginScript(CCamera* c, const RValue* v) { StoreCell(&c->beginScript, v, "camera_set_begin_script"); }
void CCamera::SetEndScript(CCamera* c, const RValue* v) { StoreCell(&c->endScript, v, "camera_set_end_script"); }
void CCamera::SetUpdateScript(CCamera* c, const RValue* v) {
    StoreCell(&c->updateScript, v, "camera_set_update_script");
}

// The type code must match the one ReadNum is given for the same field, here and in WriteF32.
static void WriteS32(IBuffer* b, int32_t v) {
    RValue r;
    RValue_InitReal(&r, v);
    b->Write(6, &r);
}
static void WriteF32(IBuffer* b, float v) {
    RValue r;
    RValue_InitReal(&r, v);
    b->Write(8, &r);
}
static double ReadNum(IBuffer* b, int type) {
    RValue r;
    // The cell starts as 0, and a kind that is not a number also comes back as 0, so callers get a
    // number whatever was read.
    RValue_InitReal(&r, 0);
    b->Read(type, &r);
    double d = 0;
    switch (r.Kind()) {
        case VALUE_REAL:
        case VALUE_BOOL: d = r.val; break;
        case VALUE_INT32: d = r.v32; break;
        case VALUE_INT64: d = (double)r.v64; break;
        default: break;
    }
    RValue_Free(&r);
    return d;
}
// A method has no index and gives -1, so a camera saved with a method comes back with no script in
// that place.
static int32_t CellIndex(const RValue* cell) {
    switch (cell->Kind()) {
        case VALUE_REAL:
        case VALUE_BOOL: return (int32_t)cell->val;
        case VALUE_INT32: return cell->v32;
        case VALUE_INT64: return (int32_t)cell->v64;
        default: return -1;
    }
}

// The order and number of fields is the save format. Deserialise must read them the same way, and
// kRecordBytes in the manager's loader must be changed along with them. temporary and kept are not
// written, so a loaded camera has both false from Init.
void CCamera::Serialise(const CCamera* c, IBuffer* b) {
    WriteS32(b, c->id);
    for (const Matrix44* m : {&c->projection, &c->view, &c->viewProjection, &c->invProjection, &c->invView,
                              &c->invViewProjection})
        for (float f : m->m) WriteF32(b, f);
    for (float f : {c->viewX, c->viewY, c->viewWidth, c->viewHeight, c->speedX, c->speedY, c->borderX, c->borderY,
                    c->angle})
        WriteF32(b, f);
    WriteS32(b, c->target);
    WriteS32(b, CellIndex(&c->beginScript));
    WriteS32(b, CellIndex(&c->endScript));
    WriteS32(b, CellIndex(&c->updateScript));
    WriteS32(b, c->is2D ? 1 : 0);
    WriteS32(b, c->dirty ? 1 : 0);
}

void CCamera::Deserialise(CCamera* c, IBuffer* b) {
    c->id = (int32_t)ReadNum(b, 6);
    for (Matrix44* m : {&c->projection, &c->view, &c->viewProjection, &c->invProjection, &c->invView,
                        &c->invViewProjection})
        for (float& f : m->m) f = (float)ReadNum(b, 8);
    for (float* f : {&c->viewX, &c->viewY, &c->viewWidth, &c->viewHeight, &c->speedX, &c->speedY, &c->borderX,
                     &c->borderY, &c->angle})
        *f = (float)ReadNum(b, 8);
    c->target = (int32_t)ReadNum(b, 6);
    // The old values are released before the cells are initialised again, so the camera must have
    // been through Init before this call.
    RValue_Free(&c->beginScript);
    RValue_Free(&c->endScript);
    RValue_Free(&c->updateScript);
    SetScriptNumber(&c->beginScript, ReadNum(b, 6));
    SetScriptNumber(&c->endScript, ReadNum(b, 6));
    SetScriptNumber(&c->updateScript, ReadNum(b, 6));
    c->is2D = ReadNum(b, 6) > 0.5;
    c->dirty = ReadNum(b, 6) > 0.5;
}

// ---------------------------------------------------------------------------
void CCameraManager::EnsureTable() {
    if (m_table) return;
    if (m_capacity < 1) m_capacity = 1;
    m_table = (CCamera**)KN_CALLOC((size_t)m_capacity * sizeof(CCamera*));
    m_fixed = (CCamera**)KN_CALLOC(9 * sizeof(CCamera*));
}

void CCameraManager::Grow(int32_t newCapacity) {
    m_table = (CCamera**)KN_REALLOC(m_table, (size_t)newCapacity * sizeof(CCamera*));
    // Reallocation leaves the added part undefined, and lookups take any non-null entry for a
    // camera.
    for (int32_t i = m_capacity; i < newCapacity; ++i) m_table[i] = nullptr;
    m_capacity = newCapacity;
}

// Takes the first empty slot from m_searchStart on; lower slots are not handed out here. A full
// table doubles, and the camera takes the first new slot: with capacity 4 all used, it gets slot 4
// and the capacity becomes 8.
int32_t CCameraManager::PlaceInFreeSlot(CCamera* c) {
    EnsureTable();
    int32_t slot = -1;
    int32_t start = m_searchStart < 0 ? 0 : m_searchStart;
    for (int32_t i = start; i < m_capacity; ++i)
        if (!m_table[i]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        slot = m_capacity;
        Grow(m_capacity * 2 > slot ? m_capacity * 2 : slot + 1);
    }
    m_table[slot] = c;
    c->id = slot;
    return slot;
}

CCamera* CCameraManager::CreateCamera() {
    CCamera* c = (CCamera*)KN_ALLOC(sizeof(CCamera));
    CCamera::Init(c);
    m_lastFound = PlaceInFreeSlot(c);
    return c;
}

// Tries the last hit, then the fixed slots, then the whole table. The cached index is trusted only
// after checking range, occupancy and id, so it may go stale without giving a wrong camera.
CCamera* CCameraManager::GetCamera(int32_t id) {
    if (!m_table) return nullptr;
    if (m_lastFound >= 0 && m_lastFound < m_capacity && m_table[m_lastFound] && m_table[m_lastFound]->id == id)
        return m_table[m_lastFound];
    if (id == -1) return nullptr;
    for (int i = 0; i < 9; ++i)
        if (m_fixed[i] && m_fixed[i]->id == id) return m_fixed[i];
    for (int32_t i = 0; i < m_capacity; ++i)
        if (m_table[i] && m_table[i]->id == id) {
            m_lastFound = i;
            return m_table[i];
        }
    return nullptr;
}

CCamera* CCameraManager::SetActiveCamera(int32_t id) {
    // An id with no camera behind it also leaves no camera active.
    m_active = id == -1 ? nullptr : GetCamera(id);
    return m_active;
}

// Made on first use; DestroyCamera clears m_default, so the next call after that makes a new one.
CCamera* CCameraManager::GetDefaultCamera() {
    if (!m_default) m_default = CreateCamera();
    return m_default;
}

// Searches the table alone, since the fixed slots hold pointers and cannot tell a table index.
int32_t CCameraManager::FindSlot(int32_t id) {
    if (id == -1 || !m_table) return -1;
    if (m_lastFound >= 0 && m_lastFound < m_capacity && m_table[m_lastFound] && m_table[m_lastFound]->id == id)
        return m_lastFound;
    for (int32_t i = 0; i < m_capacity; ++i)
        if (m_table[i] && m_table[i]->id == id) {
            m_lastFound = i;
            return i;
        }
    return -1;
}

void CCameraManager::DestroyCamera(int32_t id) {
    int32_t slot = FindSlot(id);
    if (slot < 0) return;
    CCamera* c = m_table[slot];
    // Every other pointer to the camera is dropped before it is freed. The listener is told while
    // the camera is still in the table, so it can still look it up by id.
    if (m_active == c) m_active = nullptr;
    if (m_default == c) m_default = nullptr;
    if (s_destroyListener) s_destroyListener(id);
    CCamera::Free(c);
    KN_FREE(c);
    m_table[slot] = nullptr;
    if (m_lastFound == slot) m_lastFound = -1;
    // Cleared by hand because RefreshFixedSlots leaves the slots alone when there is no current
    // room, which would keep a pointer to freed memory.
    for (int i = 0; i < 9; ++i)
        if (m_fixed[i] == c) m_fixed[i] = nullptr;
    RefreshFixedSlots();
}

CCamera* CCameraManager::CreateFromRoomView(const RoomViewRecord* r) {
    if (!r) return nullptr;
    CCamera* c = CreateCamera();
    c->viewX = (float)r->viewX;
    c->viewY = (float)r->viewY;
    c->viewWidth = (float)r->viewWidth;
    c->viewHeight = (float)r->viewHeight;
    c->borderX = (float)r->borderX;
    c->borderY = (float)r->borderY;
    c->speedX = (float)r->speedX;
    c->speedY = (float)r->speedY;
    c->target = r->object;
    c->angle = 0;
    // The record holds a top-left corner but the builder wants a centre, so half the size is
    // added.
    CCamera::BuildOrthoView(c, c->viewX + c->viewWidth * 0.5f, c->viewY + c->viewHeight * 0.5f);
    return c;
}

CCamera* CCameraManager::CloneCamera(int32_t id) {
    CCamera* s = GetCamera(id);
    if (!s) return nullptr;
    // Creating may move the table, but s stays valid because the table holds pointers to cameras
    // allocated one by one.
    CCamera* c = CreateCamera();
    c->viewX = s->viewX;
    c->viewY = s->viewY;
    c->viewWidth = s->viewWidth;
    c->viewHeight = s->viewHeight;
    c->speedX = s->speedX;
    c->speedY = s->speedY;
    c->borderX = s->borderX;
    c->borderY = s->borderY;
    c->angle = s->angle;
    c->target = s->target;
    RValue_Assign(&c->beginScript, &s->beginScript);
    RValue_Assign(&c->endScript, &s->endScript);
    RValue_Assign(&c->updateScript, &s->updateScript);
    // Copying the matrices instead of rebuilding keeps ones that were set directly. The products
    // made by the first call still use the new camera's identity projection; the second call makes
    // them final.
    CCamera::SetViewMat(c, &s->view);
    CCamera::SetProjMat(c, &s->projection);
    // Marks the clone for removal by RoomEnd, unless kept was set on the source.
    c->temporary = true;
    c->kept = s->kept;
    return c;
}

void CCameraManager::RoomStart() {
    if (!m_scriptInstance && s_hooks.makeScriptInstance) m_scriptInstance = s_hooks.makeScriptInstance();
    RefreshFixedSlots();
}

// Destroys temporary cameras that are not kept, from m_searchStart up; those in lower slots stay.
void CCameraManager::RoomEnd() {
    if (m_scriptInstance && s_hooks.dropScriptInstance) s_hooks.dropScriptInstance(m_scriptInstance);
    m_scriptInstance = nullptr;
    if (m_table) {
        for (int32_t i = m_searchStart < 0 ? 0 : m_searchStart; i < m_capacity; ++i)
            if (m_table[i] && m_table[i]->temporary && !m_table[i]->kept) DestroyCamera(m_table[i]->id);
    }
    // Comes after the loop because each DestroyCamera may fill the fixed slots again.
    if (m_fixed)
        for (int i = 0; i < 9; ++i) m_fixed[i] = nullptr;
}

void CCameraManager::RefreshFixedSlots() {
    int32_t ids[8];
    // Without a hook or a current room the slots keep what they had.
    if (!s_hooks.roomViewCameras || !s_hooks.roomViewCameras(ids)) return;
    EnsureTable();
    // Scans, not the fixed slots themselves, so a stale slot never answers.
    auto scan = [this](int32_t id) -> CCamera* {
        if (id == -1) return nullptr;
        for (int32_t i = 0; i < m_capacity; ++i)
            if (m_table[i] && m_table[i]->id == id) return m_table[i];
        return nullptr;
    };
    m_fixed[0] = scan(g_DefaultCameraID);
    for (int i = 0; i < 8; ++i) m_fixed[i + 1] = scan(ids[i]);
}

// Puts the camera under the given id, or in a free slot for -1. The table then owns it and
// releases it with KN_FREE, so it must come from KN_ALLOC. Other negative ids are ignored and
// ownership stays with the caller.
void CCameraManager::InsertCamera(CCamera* c, int32_t id) {
    if (!c) return;
    EnsureTable();
    if (id == -1) {
        PlaceInFreeSlot(c);
        m_lastFound = c->id;
        return;
    }
    if (id < 0) return;
    // Doubling is used when it reaches the id: from capacity 4, id 5 gives 8, while id 100 gives
    // 116.
    if (id >= m_capacity) Grow(m_capacity * 2 > id ? m_capacity * 2 : id + 16);
    // An earlier camera with this id is destroyed, so of two saved records with the same id the
    // later one remains.
    if (m_table[id]) DestroyCamera(id);
    c->id = id;
    m_table[id] = c;
}

// Frees the cameras directly, without calling the destroy listener. The table itself and its
// capacity stay for reuse.
void CCameraManager::Clear() {
    if (m_table)
        for (int32_t i = 0; i < m_capacity; ++i)
            if (m_table[i]) {
                CCamera::Free(m_table[i]);
                KN_FREE(m_table[i]);
                m_table[i] = nullptr;
            }
    if (m_fixed)
        for (int i = 0; i < 9; ++i) m_fixed[i] = nullptr;
    m_active = nullptr;
    m_scriptInstance = nullptr;
    m_default = nullptr;
    m_lastFound = -1;
}

void CCameraManager::Shutdown() {
    Clear();
    KN_FREE(m_table);
    KN_FREE(m_fixed);
    // Null pointers and a capacity of 1 let EnsureTable allocate afresh if a camera is created
    // later.
    m_table = m_fixed = nullptr;
    m_capacity = 1;
    m_searchStart = 0;
}

// Writes the capacity, then a 0 or 1 per slot, with a record after each 1. Four slots holding one
// camera take 4 + 16 + 448 = 468 bytes.
void CCameraManager::Serialise(IBuffer* b) {
    EnsureTable();
    WriteS32(b, m_capacity);
    for (int32_t i = 0; i < m_capacity; ++i) {
        if (m_table[i]) {
            WriteS32(b, 1);
            CCamera::Serialise(m_table[i], b);
        } else {
            WriteS32(b, 0);
        }
    }
}

bool CCameraManager::Deserialise(IBuffer* b, bool apply) {
    // A camera record: id, 96 matrix floats, 9 floats, target, 3 scripts, 2 flags.
    constexpr int32_t kRecordBytes = 4 * (1 + 96 + 9 + 1 + 3 + 2);
    const int32_t start = b->m_cursor;
    int32_t count = (int32_t)ReadNum(b, 6);
    // A count the saved data cannot hold, or ids out of reach, mean a damaged
    // save: refused before any camera is touched.
    if (count < 0 || count > (1 << 20) || (int64_t)count * 4 > b->Remaining()) {
        b->Seek(0, start);
        return false;
    }
    const int32_t body = b->m_cursor;
    for (int32_t i = 0; i < count; ++i) {
        if (b->Remaining() < 4) {
            b->Seek(0, start);
            return false;
        }
        if (ReadNum(b, 6) == 0) continue;
        if (b->Remaining() < kRecordBytes) {
            b->Seek(0, start);
            return false;
        }
        double id = ReadNum(b, 6);
        if (id < 0 || id > (1 << 20)) {
            b->Seek(0, start);
            return false;
        }
        // The id has been read already, so only the remaining 444 bytes are skipped.
        b->Seek(1, kRecordBytes - 4);
    }
    if (!apply) return true;
    // The first pass only checked; the second starts again just after the count and can now change
    // the table.
    b->Seek(0, body);
    EnsureTable();
    // Going through DestroyCamera also clears the active and default cameras and tells the
    // listener of each one.
    for (int32_t i = 0; i < m_capacity; ++i)
        if (m_table[i]) DestroyCamera(m_table[i]->id);
    // The table takes the saved size again: one grown by an earlier game (or
    // an earlier load) would otherwise be written into every later save.
    const int32_t saved = count > 0 ? count : 1;
    // Cutting the table loses no camera, since every slot was emptied above. A larger saved size
    // needs nothing here, as InsertCamera grows the table when an id requires it.
    if (saved < m_capacity) {
        m_table = (CCamera**)KN_REALLOC(m_table, (size_t)saved * sizeof(CCamera*));
        m_capacity = saved;
        if (m_lastFound >= saved) m_lastFound = -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (ReadNum(b, 6) == 0) continue;
        CCamera* c = (CCamera*)KN_ALLOC(sizeof(CCamera));
        CCamera::Init(c);
        CCamera::Deserialise(c, b);
        InsertCamera(c, c->id);
    }
    return true;
}
