// The asset lookup and tag builtins: asset_get_index, asset_get_type,
// asset_get_ids and the tag_* / asset_*_tags names.
#pragma once

void Asset_ProvideBuiltins();
