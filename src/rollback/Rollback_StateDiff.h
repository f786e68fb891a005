// Reading a state record into detached instances (plain data, no game
// objects) and the report that explains how two records of one frame differ.
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

struct RollbackNode;

// One value of a detached record. Arrays and objects point to nodes shared
// by every value that referred to them in the record.
struct RollbackDValue {
    uint32_t kind = 5;  // the whole kind word
    double real = 0;
    uint64_t bits = 0;
    std::string text;
    RollbackNode* node = nullptr;  // array or object body (null: none)
    bool isSelf = false;           // the instance whose record holds it
};

struct RollbackMember {
    std::string name;
    RollbackDValue value;
};

// An animation curve channel as read: its own fields and its points (the
// six floats of each).
struct RollbackDChannel {
    std::string name;
    int32_t type = 0;
    int32_t iterations = 0;
    std::vector<std::array<float, 6>> points;
};

struct RollbackNode {
    bool isArray = false;
    int32_t objectKind = 0;
    int32_t instanceId = 0;  // object kind 1
    int32_t functionIndex = -1;
    bool hasSelf = false;
    RollbackDValue self;  // a method's bound self
    std::vector<RollbackDValue> elements;
    std::vector<RollbackMember> members;
    // Curves (kind 11): name, game-data flag and channels; a channel (kind
    // 12) is the one entry of channels; a point (kind 13) is point.
    std::string curveName;
    int32_t curveGameData = 0;
    std::vector<RollbackDChannel> channels;
    std::array<float, 6> point{};
};

// The instance record as read, field by field in record order.
struct RollbackDInstance {
    enum Type : uint8_t { kU32, kI32, kF32, kI16 };
    struct Field {
        const char* label;
        Type type;
        union {
            uint32_t u;
            int32_t i;
            float f;
        };
    };
    std::vector<Field> fields;      // fields 1-45 and 48-49
    bool hasPath = false;
    std::vector<Field> path;        // the 13 path fields
    std::vector<RollbackMember> members;
    int32_t objectIndex = 0;
};

struct RollbackDetached {
    std::vector<RollbackDInstance> instances;
    std::vector<std::unique_ptr<RollbackNode>> nodes;
};

// Reads count and instance records at the reader's bytes; false when the
// records are malformed (what was read stays in out).
bool RollbackState_ReadDetachedInstances(const uint8_t* data, size_t size, RollbackDetached* out);

class RollbackStateDiff {
public:
    void Compare(const uint8_t* base, size_t baseLen, const uint8_t* rollback, size_t rollbackLen);

private:
    void CompareInstances(int32_t i, const RollbackDInstance& a, const RollbackDInstance& b);
    void CompareVarMaps(int32_t i, const char* obj, const std::string& path, const std::vector<RollbackMember>& a,
                        const std::vector<RollbackMember>& b);
    void CompareValues(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                       const RollbackDValue& b);
    void CompareArrays(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                       const RollbackDValue& b);
    void CompareObjects(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                        const RollbackDValue& b);
    void CompareAnimCurves(int32_t i, const char* obj, const std::string& path, const RollbackNode& a,
                           const RollbackNode& b);
    void CompareCurveChannels(int32_t i, const char* obj, const std::string& path, const RollbackDChannel& a,
                              const RollbackDChannel& b);
    void CompareCurvePoints(int32_t i, const char* obj, const std::string& path, const std::array<float, 6>& a,
                            const std::array<float, 6>& b);
    std::unordered_set<const void*> m_seen;  // value places already compared
};
