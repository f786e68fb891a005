// Asset tags: every tag text exists once; tag lists hold pointers to those
// single copies and are compared by address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AssetTagList {
    int32_t count = 0;
    int32_t capacity = 0;
    const char** tags = nullptr;
};

bool TagManager_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
void TagManager_Clear();
// Replaces each text by its single copy; unknown texts are dropped, or (with
// create and not empty) entered. Returns the new count.
int32_t Tag_Resolve(const char** texts, int32_t count, bool create);
// Indices of the assets whose lists hold any of the tags (type -1: lists of
// every type); types, when given, receives each index's own type beside it.
std::vector<int32_t> Tag_GetAssetIds(const char* const* texts, int32_t count, int32_t assetType,
                                     std::vector<int32_t>* types = nullptr);
// Names come from the asset-name lookup (null: the asset is skipped).
std::vector<std::string> Tag_GetAssets(const char* const* texts, int32_t count);
extern const char* (*g_pfnAssetName)(int32_t type, int32_t index);
AssetTagList* Asset_GetTags(int32_t index, int32_t type);
bool Asset_HasTag(int32_t index, int32_t type, const char* const* texts, int32_t count, bool all);
bool Asset_AddTags(int32_t index, int32_t type, const char* const* texts, int32_t count);
bool Asset_RemoveTags(int32_t index, int32_t type, const char* const* texts, int32_t count);
bool Asset_ClearTags(int32_t index, int32_t type);
void TagManager_Dump();
