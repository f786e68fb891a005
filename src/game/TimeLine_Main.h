// Timelines: moments (step numbers) with code to run, the "TMLN" reader,
// lookups for the timeline stage and the editing behind the timeline builtins.
#pragma once
#include <cstdint>
#include <vector>

struct CEvent;

class CTimeLine {
public:
    CTimeLine() = default;
    ~CTimeLine();
    CTimeLine(const CTimeLine&) = delete;
    CTimeLine& operator=(const CTimeLine&) = delete;

    // False when a moment names code the file does not hold (its code index
    // and the moment's position given back).
    bool LoadFromChunk(const uint8_t* image, uint64_t imageSize, uint64_t record, int32_t* missingCode = nullptr,
                       uint32_t* badMoment = nullptr);
    int32_t GetMomentCount() const { return (int32_t)m_times.size(); }
    // The handler at a position: a CEvent, or null. A script reference is
    // reported through GetMomentScript.
    CEvent* GetEvent(int32_t pos) const;
    int32_t GetMomentScript(int32_t pos) const;  // script index, -1 when none
    int32_t GetMomentTime(int32_t pos) const;
    int32_t FindMoment(int32_t time) const;
    int32_t FirstMomentAtOrAfter(double x) const;
    int32_t LastMomentAtOrBefore(double x) const;
    void Clear();
    void ClearMoment(int32_t time);
    void AddMomentScript(int32_t time, int32_t script);
    void SetMomentScript(int32_t time, int32_t script);

private:
    // A handler: an owned CEvent, or a script index stored as index * 2 + 1.
    struct Handler {
        CEvent* event = nullptr;
        intptr_t tagged = 0;
    };
    void Drop(Handler& h);
    std::vector<Handler> m_handlers;
    std::vector<int32_t> m_times;
};

void TimeLine_Init();
void TimeLine_Free();
bool TimeLine_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool TimeLine_Prepare();
int32_t TimeLine_Count();
bool TimeLine_Exists(int32_t index);
CTimeLine* TimeLine_Get(int32_t index);
const char* TimeLine_GetName(int32_t index);
int32_t TimeLine_Find(const char* name);
void TimeLine_GetIndices(std::vector<int32_t>* out);
int32_t TimeLine_CountExisting();
int32_t TimeLine_Add();
bool TimeLine_Delete(int32_t index);
