// Path following: starting and ending a path, and the per-step advance with
// its four end actions (stop, restart, continue, reverse). The instance is
// placed at the path point turned by the path orientation and scaled about
// the path's start, then moved to the path origin; its motion is left at
// zero speed, pointing along the step it took.
#include <cmath>

#include "instance/Instance.h"
#include "instance/Path.h"

void CInstance::StartPath(int32_t path, bool relative, int32_t endAction, float speed, float scale,
                          float orientation) {
    InstancePathTimeline* p = PathTimeline();
    p->i_pathindex = path;
    if (path < 0) return;
    const CPath* cp = Path_Get(path);
    if (!cp || !(cp->GetLength() > 0)) {
        p->i_pathindex = -1;
        return;
    }
    p->i_pathspeed = speed;
    p->i_pathposition = speed >= 0 ? 0.0f : 1.0f;
    p->i_pathpositionprevious = p->i_pathposition;
    p->i_pathscale = scale;
    if (scale < 0) {
        p->i_pathindex = -1;
        return;
    }
    p->i_pathorientation = orientation;
    p->i_pathend = endAction;
    if (relative) {
        p->i_pathxstart = i_x;
        p->i_pathystart = i_y;
        return;
    }
    const float t = speed < 0 ? 1.0f : 0.0f;
    SetPosition(cp->GetX(t), cp->GetY(t));
    p->i_pathxstart = cp->GetX(0);
    p->i_pathystart = cp->GetY(0);
}

bool CInstance::AdvancePath() {
    InstancePathTimeline* p = pPath;
    if (!p) return false;
    const CPath* cp = Path_Get(p->i_pathindex);
    if (!cp) return false;
    const float length = cp->GetLength();
    if (!(length > 0)) return false;
    // Unturned paths (the common case) skip the trigonometry: cos 0 and sin 0
    // are exactly 1 and 0.
    const bool turned = p->i_pathorientation != 0;
    const double a = double(p->i_pathorientation) * 3.141592653589793 / 180.0;
    const double ca = turned ? std::cos(a) : 1.0, sa = turned ? std::sin(a) : 0.0;
    float px, py, f;
    const uint64_t version = cp->GetVersion();
    if (p->i_pathcacheversion == version && p->i_pathcacheposition == p->i_pathposition)
        f = p->i_pathcachespeed;  // looked up at this position by the last advance
    else
        cp->GetPositionNear(p->i_pathposition, &p->i_pathhint, &px, &py, &f);
    f = f / (p->i_pathscale * 100.0f);
    float pos = p->i_pathposition + f * p->i_pathspeed / length;
    pos = pos < 0 ? 0.0f : pos > 1 ? 1.0f : pos;
    bool reached = false;
    if (pos == 0 || pos == 1) {
        reached = p->i_pathspeed != 0;
        const bool atStart = pos < 0 || (pos == 0 && p->i_pathspeed < 0);
        const bool atFinish = pos > 1 || (pos == 1 && p->i_pathspeed > 0);
        switch (p->i_pathend) {
        case 0:
            if (atStart || atFinish) {
                pos = atStart ? 0.0f : 1.0f;
                p->i_pathindex = -1;
            }
            break;
        case 1:
            if (atStart) pos += 1;
            else if (atFinish) pos -= 1;
            break;
        case 2:
            if (atStart || atFinish) {
                const double dx = double(cp->GetX(1)) - cp->GetX(0), dy = double(cp->GetY(1)) - cp->GetY(0);
                const double sx = (dx * ca + dy * sa) * p->i_pathscale, sy = (dy * ca - dx * sa) * p->i_pathscale;
                const float sign = atStart ? -1.0f : 1.0f;
                p->i_pathxstart = float(p->i_pathxstart + sign * sx);
                p->i_pathystart = float(p->i_pathystart + sign * sy);
                pos += atStart ? 1.0f : -1.0f;
            }
            break;
        case 3:
            if (atStart) {
                pos = 0.0f - pos;
                p->i_pathspeed = std::fabs(p->i_pathspeed);
            } else if (atFinish) {
                pos = 2 - pos;
                p->i_pathspeed = -std::fabs(p->i_pathspeed);
            }
            break;
        default:
            pos = 1;
            p->i_pathindex = -1;
            break;
        }
    }
    p->i_pathposition = pos;
    cp->GetPositionNear(pos, &p->i_pathhint, &px, &py, &f);
    p->i_pathcacheversion = version;
    p->i_pathcacheposition = pos;
    p->i_pathcachespeed = f;
    const double dx = double(px) - cp->GetX(0), dy = double(py) - cp->GetY(0);
    const float nx = float((dx * ca + dy * sa) * p->i_pathscale + p->i_pathxstart);
    const float ny = float((dy * ca - dx * sa) * p->i_pathscale + p->i_pathystart);
    // Speed and direction follow hspeed and vspeed; one update after both
    // gives what an update after each would (the second overwrites the first).
    bool motionChanged = false;
    if (i_hspeed != nx - i_x) {
        i_hspeed = nx - i_x;
        motionChanged = true;
    }
    if (i_vspeed != ny - i_y) {
        i_vspeed = ny - i_y;
        motionChanged = true;
    }
    if (motionChanged) UpdateSpeedDirection();
    if (i_speed != 0) {
        i_speed = 0;
        UpdateHVSpeed();
    }
    SetPosition(nx, ny);
    return reached;
}
