// Documentation of the space method set, shared by the kinds that declare an operation with
// the same meaning (tarvo_core.spaces.*). A kind whose operation says more documents it inline.
#pragma once

namespace spacedoc {

// Each constant becomes the Python docstring of the methods it is attached to through kit::doc, so
// an edit here changes the help text of every kind using it. Adjacent literals join with nothing
// between them: a line break must be written as \n and a blank line as \n\n.
inline constexpr const char* from_gym =
    "Build the package's space from a gymnasium space of the same kind.\n\n"
    "The new space has the same defining parameters; the source's random generator is not\n"
    "carried over.\n\n"
    "Args:\n"
    "    gym_space: A gymnasium space of this kind.\n\n"
    "Returns:\n"
    "    A new space of this kind.";

inline constexpr const char* from_gym_composite =
    "Build the package's space from a gymnasium space of the same kind.\n\n"
    "Each subspace is converted with the package-level ``convert_to_tarvo_space``, so nested\n"
    "gymnasium spaces become the package's spaces too.\n\n"
    "Args:\n"
    "    gym_space: A gymnasium space of this kind.\n\n"
    "Returns:\n"
    "    A new space of this kind.";

inline constexpr const char* sample_unmasked =
    "Draw one random sample from the space.\n\n"
    "Args:\n"
    "    mask: Accepted for compatibility with gymnasium's signature and not applied.\n\n"
    "Returns:\n"
    "    A plain sample of the space.";

// one_sensor_space checks the argument with kit::arg_list before it counts, so the two errors
// below come in that order. An empty list fails the count check too.
inline constexpr const char* convert_to_tarvo_space_one_sensor =
    "The observation space of the one sensor that observes this space.\n\n"
    "Args:\n"
    "    sensors: A list holding exactly one ``Sensor``.\n\n"
    "Returns:\n"
    "    A ``Dict`` space mapping the sensor's name to this space.\n\n"
    "Raises:\n"
    "    TypeError: If ``sensors`` is not a list.\n"
    "    Exception: If the list does not hold exactly one sensor.";

// append_prefixed_sensors renames what a subspace has already named, so prefixes build up from the
// inside: sensor "x" under inner prefix "b_" and outer prefix "a_" ends as "a_b_x".
inline constexpr const char* generate_sensors_composite =
    "New sensors that observe this space's subspaces, with generated names.\n\n"
    "Each subspace's sensors are renamed with the composite's prefix for their position or key\n"
    "in front of the subspace's own name, outer composites first.\n\n"
    "Returns:\n"
    "    A list of ``Sensor``, subspace by subspace.";

// squeeze0 drops axis 0 only, turning shape (1, 3) into (3,). A numpy array whose first axis is
// longer than 1 raises ValueError.
inline constexpr const char* unbatch_sample =
    "Remove the leading batch axis (of length 1) from a batched sample.\n\n"
    "Args:\n"
    "    sample: A batched sample.\n\n"
    "Returns:\n"
    "    The plain sample.";

// unsqueeze0 passes anything without unsqueeze through numpy's asarray, so shape (3,) becomes (1,
// 3) and a plain list comes back as an array.
inline constexpr const char* expand_dims_of_batch =
    "Add a leading batch axis of length 1 to a sample.\n\n"
    "Args:\n"
    "    sample: A plain sample (a numpy array, or a tensor with ``unsqueeze``).\n\n"
    "Returns:\n"
    "    The batched sample.";

inline constexpr const char* apply_fn_to_sample =
    "Apply each subspace's operation ``fn_name`` to that subspace's entry of the sample.\n\n"
    "Args:\n"
    "    sample: A sample of the composite.\n"
    "    fn_name: The name of a space operation taking one sample, such as \"coerce_sample\".\n\n"
    "Returns:\n"
    "    The results collected in the composite's form.";

// def_subspace_sample_ops implements this as apply with the fixed name "unbatch_sample", so each
// subspace must offer a method of that name.
inline constexpr const char* unbatch_sample_composite =
    "Remove the leading batch axis from each subspace's entry of a batched sample.\n\n"
    "Args:\n"
    "    sample: A batched sample of the composite.\n\n"
    "Returns:\n"
    "    The plain sample, in the composite's form.";

inline constexpr const char* expand_dims_of_batch_composite =
    "Add a leading batch axis of length 1 to each subspace's entry of a sample.\n\n"
    "Args:\n"
    "    sample: A plain sample of the composite.\n\n"
    "Returns:\n"
    "    The batched sample, in the composite's form.";

inline constexpr const char* coerce_sample = "Conform the sample to the space";

// discrete_only decides this for one subspace at a time, asking a nested Dict or Tuple for its own
// answer.
inline constexpr const char* has_only_discrete_subspaces =
    "Whether every subspace is discrete.\n\n"
    "Returns:\n"
    "    False as soon as a subspace is a ``Box`` or a nested composite whose own answer is\n"
    "    False; True otherwise.";

// composite_flat_box ravels and concatenates the bounds; with no subspaces both are empty float32
// arrays.
inline constexpr const char* flatten_composite =
    "The space of flat samples: a one-axis float32 ``Box``.\n\n"
    "The subspaces' flat bounds are joined end to end in subspace order.\n\n"
    "Returns:\n"
    "    A new ``Box``.";

// The dtype may differ from the float32 of the flat Box: fused::flatten promotes the parts'
// dtypes, so a Discrete (float32) beside a MultiDiscrete (float64) gives float64.
inline constexpr const char* flatten_sample_composite =
    "The sample as a one-dimensional array: the subspaces' flat samples end to end.\n\n"
    "Args:\n"
    "    sample: A plain sample of the composite.\n\n"
    "Returns:\n"
    "    A one-dimensional numpy array.";

inline constexpr const char* from_json =
    "Build a space from its JSON form (what ``to_json`` writes).\n\n"
    "Args:\n"
    "    json_data: The JSON form, a dict.\n\n"
    "Returns:\n"
    "    A new space of this kind.";

// Differs from from_json by promising a TypeError, so it suits only operations that check the
// argument's type.
inline constexpr const char* from_json_checked =
    "Build a space from its JSON form (what ``to_json`` writes).\n\n"
    "Args:\n"
    "    json_data: The JSON form (exactly a dict).\n\n"
    "Returns:\n"
    "    A new space of this kind.\n\n"
    "Raises:\n"
    "    TypeError: If ``json_data`` is not a dict.";

}  // namespace spacedoc
