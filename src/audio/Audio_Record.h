// Recording: the capture-device list, recorders capturing 16 kHz mono 16-bit
// samples from a device, and the reads the facade turns into events. Main
// thread only; each capture device has its own thread and ring.
#pragma once
#include <cstdint>

int Audio_GetRecorderCount();      // refreshes the device list
int Audio_GetRecorderNameCount();  // without refreshing
// 0 and the device's name, or 1 with a message.
int Audio_GetRecorderInfo(int index, const char** name);
int Audio_StartRecording(int device);
int Audio_StopRecording(int recorder);
// Bytes of captured samples waiting (0 for a recorder that does not record).
int Audio_GetRecordedByteCount(int recorder);
// Reads exactly `bytes` (whole samples) into dst; answers the bytes read.
int Audio_ReadRecordedData(int recorder, void* dst, int bytes);
void Audio_PauseRecording();
void Audio_ResumeRecording();
// Stops every recorder and drops the device list (shutdown).
void Audio_FreeRecorders();
