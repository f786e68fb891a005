// The sequence element builtins (layer_sequence_* and
// sequence_instance_exists), provided by name to the layer family's rows.
#pragma once

void LayerSequence_ProvideBuiltins();
