// Cameras: which part of the room a view shows and how it is projected. All
// cameras live in one table owned by g_CameraManager; a camera's id is its
// slot. Main thread only.
#pragma once
#include <cstdint>

#include "core/Matrix44.h"
#include "core/RValue.h"

class CInstance;
class IBuffer;

struct CCamera {
    Matrix44 projection, view, viewProjection, invProjection, invView, invViewProjection;
    float viewX, viewY, viewWidth, viewHeight;
    float speedX, speedY, borderX, borderY;
    float angle;
    int32_t target;
    int32_t id;
    RValue beginScript, endScript, updateScript;
    bool is2D, dirty, temporary, kept;

    static void Init(CCamera* c);
    static void Free(CCamera* c);
    static void BuildOrthoView(CCamera* c, float cx, float cy);
    static void BuildPerspectiveView(CCamera* c, float cx, float cy);
    static void RebuildView(CCamera* c);
    static void SetViewMat(CCamera* c, const Matrix44* m);
    static void SetProjMat(CCamera* c, const Matrix44* m);
    static void ApplyMatrices(CCamera* c);
    static void Begin(CCamera* c);
    static void End(CCamera* c);
    static void Update(CCamera* c);
    static void CopyTransforms(CCamera* c, const CCamera* source);
    static void SetBeginScript(CCamera* c, const RValue* v);
    static void SetEndScript(CCamera* c, const RValue* v);
    static void SetUpdateScript(CCamera* c, const RValue* v);
    static bool RunScript(CCamera* c, RValue* cell);
    static void Update2DFlag(CCamera* c);
    static void Serialise(const CCamera* c, IBuffer* buffer);
    static void Deserialise(CCamera* c, IBuffer* buffer);

    int32_t GetID() const { return id; }
    void SetID(int32_t v) { id = v; }
    float GetViewX() const { return viewX; }
    void SetViewX(float v) { viewX = v; }
    float GetViewY() const { return viewY; }
    void SetViewY(float v) { viewY = v; }
    float GetViewWidth() const { return viewWidth; }
    void SetViewWidth(float v) { viewWidth = v; }
    float GetViewHeight() const { return viewHeight; }
    void SetViewHeight(float v) { viewHeight = v; }
    float GetSpeedX() const { return speedX; }
    void SetSpeedX(float v) { speedX = v; }
    float GetSpeedY() const { return speedY; }
    void SetSpeedY(float v) { speedY = v; }
    float GetBorderX() const { return borderX; }
    void SetBorderX(float v) { borderX = v; }
    float GetBorderY() const { return borderY; }
    void SetBorderY(float v) { borderY = v; }
    float GetViewAngle() const { return angle; }
    void SetViewAngle(float v) { angle = v; }
    int32_t GetTarget() const { return target; }
    void SetTarget(int32_t v) { target = v; }
    bool IsDirty() const { return dirty; }
    void MarkDirty() { dirty = true; }
    bool Is2D() const { return is2D; }
    bool IsOrthographic() const { return projection.m[11] == 0.0f; }
    Matrix44 GetProjMat() const { return projection; }
    Matrix44 GetViewMat() const { return view; }
    Matrix44 GetViewProjMat() const { return viewProjection; }
    Matrix44 GetInvProjMat() const { return invProjection; }
    Matrix44 GetInvViewMat() const { return invView; }
    Matrix44 GetInvViewProjMat() const { return invViewProjection; }
    void GetPosition(float out[3]) const {
        out[0] = invView.m[12];
        out[1] = invView.m[13];
        out[2] = invView.m[14];
    }
};

// A room's stored view as the camera loader reads it.
struct RoomViewRecord {
    int32_t enabled;
    int32_t viewX, viewY, viewWidth, viewHeight;
    int32_t portX, portY, portWidth, portHeight;
    int32_t borderX, borderY, speedX, speedY;
    int32_t object;
};

class CCameraManager {
public:
    CCamera* CreateCamera();
    CCamera* GetCamera(int32_t id);
    CCamera* GetActiveCamera() const { return m_active; }
    CCamera* SetActiveCamera(int32_t id);
    CCamera* GetDefaultCamera();
    void DestroyCamera(int32_t id);
    CCamera* CreateFromRoomView(const RoomViewRecord* record);
    CCamera* CloneCamera(int32_t id);
    void RoomStart();
    void RoomEnd();
    void RefreshFixedSlots();
    int32_t FindSlot(int32_t id);
    void InsertCamera(CCamera* camera, int32_t id);
    void Clear();
    void Serialise(IBuffer* buffer);
    // False, with nothing changed, for a damaged saved form. Without apply
    // the form is only checked, and the cursor left after it.
    bool Deserialise(IBuffer* buffer, bool apply = true);
    // Frees every camera, the table and the fixed slots (exit).
    void Shutdown();

    int32_t Capacity() const { return m_capacity; }
    int32_t SearchStart() const { return m_searchStart; }
    void SetSearchStart(int32_t s) { m_searchStart = s; }
    int32_t LastFound() const { return m_lastFound; }
    CInstance* ScriptInstance() const { return m_scriptInstance; }
    // Visits every camera in the table (collector roots).
    template <typename F> void ForEach(F f) {
        for (int32_t i = 0; i < m_capacity; ++i)
            if (m_table && m_table[i]) f(m_table[i]);
    }

private:
    void EnsureTable();
    int32_t PlaceInFreeSlot(CCamera* c);
    void Grow(int32_t newCapacity);

    CCamera* m_active = nullptr;
    CInstance* m_scriptInstance = nullptr;
    CCamera** m_table = nullptr;
    CCamera** m_fixed = nullptr;
    int32_t m_capacity = 1;
    int32_t m_searchStart = 0;
    int32_t m_lastFound = -1;
    CCamera* m_default = nullptr;
};

extern CCameraManager g_CameraManager;
extern int32_t g_DefaultCameraID;
// Camera mode: the game header (version-2 flag) asks for cameras.
bool Camera_Mode();

// Room-view cache used by the room drawing.
extern CCamera g_ViewCameras[16];
void Camera_InitModule();
void Camera_ShutdownModule();

// What cameras need of the rest of the runner; unset members: nothing found.
struct CameraHooks {
    // Position of the followed instance (target as stored in the camera).
    bool (*findTarget)(int32_t target, float* x, float* y) = nullptr;
    // Makes and drops the hidden instance camera scripts run on.
    CInstance* (*makeScriptInstance)() = nullptr;
    void (*dropScriptInstance)(CInstance* inst) = nullptr;
    // Runs a script index or calls a method with self = other = inst.
    void (*runScript)(int32_t index, CInstance* inst) = nullptr;
    void (*callMethod)(const RValue* method, CInstance* inst) = nullptr;
    // Ids of the current room's 8 view cameras; false without a current room.
    bool (*roomViewCameras)(int32_t ids[8]) = nullptr;
    bool (*roomSize)(int* width, int* height) = nullptr;
};
void Camera_SetHooks(const CameraHooks& hooks);
// Told when a camera is destroyed (the surface stack forgets it).
void Camera_SetDestroyListener(void (*listener)(int32_t id));
