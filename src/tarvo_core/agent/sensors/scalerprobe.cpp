// Running per-coordinate statistics and the sensor normaliser built on them, with their records.
//
// Numbers: every array operation is single precision, each operation rounded on its own (no
// fused multiply-add), scalars narrowed to single precision before they enter one. The C++ loops
// below and the numpy fallback give the same bits for the same inputs.
#include <kit/kit.hpp>
#include <kit/once.hpp>
#include <kit/numpy.hpp>

#include <cmath>
#include <string>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.agent.sensors.scalerprobe";
constexpr const char* kNeedShape = "Either provide `sample` (for shape) or `obs_rms`.";
constexpr const char* kZeroCount =
    "Total count of the running statistics would be zero; the batch cannot be merged.";

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Imported modules and their functions are cached for the process (Note [caches under the GIL]).
py::handle numpy() { return kit::module<"numpy">(); }
py::handle np_float32() { return kit::module_attr<"numpy", "float32">(); }

/// np.array(value, dtype=np.float32): a new single-precision array.
py::array f32_array(py::handle value) {
    py::handle array = kit::module_attr<"numpy", "array">();
    return py::borrow<py::object>(array)(value, py::arg("dtype") = np_float32());
}

// Wrapping the number as np.float32 keeps the array arithmetic in single precision; a
// double-precision numpy scalar could promote the result when the other operand has no dimensions.
py::object f32_scalar(double v) { return np_float32()(v); }

double real(py::handle v) {
    // -1.0 may be a real value, so an error is reported just when an exception is also pending.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::python_error();
    return d;
}

/// Statistics held in their serialisable form: one number, or a flat list of numbers.
struct Flat {
    // Holds exactly one element when `scalar` is true; write_flat relies on that when it reads
    // v[0].
    std::vector<float> v;
    // Keeps the number 2.0 apart from the list [2.0]: both have one element, but they must be
    // written back in their own form.
    bool scalar = false;
};

// Accepts Python floats and ints with their subclasses, so True reads as 1.0. Other number types,
// such as a numpy float32 scalar, return false, which sends the caller to the numpy path.
bool read_number(PyObject* o, float& out) {
    if (PyFloat_Check(o)) {
        out = static_cast<float>(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            // An integer too large for a double counts as "not readable" rather than as an error,
            // so the exception must be cleared before returning false.
            PyErr_Clear();
            return false;
        }
        out = static_cast<float>(d);
        return true;
    }
    return false;
}

/// Reads `o` when it is a number or a flat list of numbers; false for any other form.
bool read_flat(PyObject* o, Flat& out) {
    // A nested list such as [[1, 2], [3, 4]] returns false, because its elements are not numbers.
    // On false `out` may be partly filled, so callers must not use it. An empty list succeeds with
    // zero elements.
    float x;
    if (read_number(o, x)) {
        out.v.assign(1, x);
        out.scalar = true;
        return true;
    }
    if (!PyList_Check(o)) return false;
    Py_ssize_t n = PyList_GET_SIZE(o);
    out.v.resize(n);
    out.scalar = false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!read_number(PyList_GET_ITEM(o, i), out.v[i])) return false;
    return true;
}

// Inverse of read_flat. Widening a float to a double is exact, so reading the written value back
// gives the same single-precision number and repeated updates add no rounding of their own.
py::object write_flat(const std::vector<float>& v, bool scalar) {
    if (scalar) return py::float_(static_cast<double>(v[0]));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) throw py::python_error();
    // Ownership is taken before the list is filled, so an exception in the loop releases it along
    // with the elements set so far.
    py::object out = py::steal<py::object>(list);
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
        if (!f) throw py::python_error();
        // PyList_SET_ITEM takes over the reference to `f`, so it must not be released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

/// Parallel combination of moments, coordinate by coordinate, in single precision.
void merge(std::vector<float>& mean, std::vector<float>& var, const float* bm, const float* bv,
           double count, double batch_count, double tot_count) {
    // The three counts are narrowed once, outside the loop. `ft` comes from the total summed in
    // double precision, not from fc + fn, just as update_numpy does it; adding the narrowed counts
    // could round differently.
    const float fc = static_cast<float>(count);
    const float fn = static_cast<float>(batch_count);
    const float ft = static_cast<float>(tot_count);
    for (std::size_t j = 0; j < mean.size(); ++j) {
        // Worked example: mean 0, variance 1 and count 1 merged with a batch of mean 2, variance 0
        // and 3 rows, total 4. delta is 2, step is 2 * 3 / 4 = 1.5, so the new mean is 1.5. m_a is
        // 1, m_b is 0 and sq is 4 * 1 * 3 / 4 = 3, so m2 is 4 and the new variance is 1.
        float delta = bm[j] - mean[j];
        float step = delta * fn;
        step = step / ft;
        float new_mean = mean[j] + step;
        float m_a = var[j] * fc;
        float m_b = bv[j] * fn;
        // The order of these operations is part of the result: single-precision rounding depends
        // on it, and it mirrors the expression (((delta * delta) * fc) * fn) / ft in update_numpy.
        // Regrouping one of them would make the two paths disagree in the last bits.
        float sq = delta * delta;
        sq = sq * fc;
        sq = sq * fn;
        sq = sq / ft;
        float m2 = m_a + m_b;
        m2 = m2 + sq;
        mean[j] = new_mean;
        var[j] = m2 / ft;
    }
}

// The sum is made in double precision and divides everything in the merge. Callers run this before
// they write any attribute, so a refused batch, for example 0 rows merged into a count of 0,
// leaves the statistics as they were.
double total_count(double count, double batch_count) {
    double tot = count + batch_count;
    if (tot == 0.0) throw py::value_error(kZeroCount);
    return tot;
}

// Looks the class up on the module at call time. That lets RunningMeanStd methods name the record
// class, which is created after them, and means a class replaced on the module is picked up.
py::object module_attr(const char* name) { return kit::import(kModule).attr(name); }

PyTypeObject* rms_type = nullptr;  // RunningMeanStd, kept alive by the module

/// Statistics whose update this module knows (a derived class may replace it).
bool is_running_mean_std(py::handle obj) { return Py_TYPE(obj.ptr()) == rms_type; }

// ---------------------------------------------------------------------------------------------
// RunningMeanStd

void rms_init(py::object self, py::object mean, py::object var, py::object epsilon,
              py::object shape) {
    // `shape` must be a tuple even when `mean` and `var` are both given and it goes unused.
    kit::arg_exact(shape, "shape", &PyTuple_Type);
    double eps = real(epsilon);
    // tolist gives the serialisable form: shape (3,) yields [0.0, 0.0, 0.0], while the empty shape
    // () yields the plain number 0.0, which read_flat later reports as scalar.
    if (mean.is_none()) mean = numpy().attr("zeros")(shape, np_float32()).attr("tolist")();
    if (var.is_none()) var = numpy().attr("ones")(shape, np_float32()).attr("tolist")();
    // The given object is stored as it is. The updates in this module assign new lists instead of
    // changing the old ones, so a list passed in by a caller keeps its contents.
    self.attr("mean") = mean;
    self.attr("var") = var;
    self.attr("epsilon") = py::float_(eps);
}

/// The update through numpy, for statistics of any shape; broadcasting decides the result's.
void update_numpy(py::object self, py::object batch_mean, py::object batch_var,
                  double batch_count) {
    // Slower route for what update_flat declines, such as nested lists or a single number that
    // must broadcast against a longer batch. It follows the same formula and grouping as merge, so
    // both have to be changed together.
    py::object mean = f32_array(self.attr("mean"));
    py::object var = f32_array(self.attr("var"));
    double count = real(self.attr("epsilon"));
    py::object bm = f32_array(batch_mean);
    py::object bv = f32_array(batch_var);
    py::object fc = f32_scalar(count);
    py::object fn = f32_scalar(batch_count);

    py::object delta = bm - mean;
    double tot = total_count(count, batch_count);
    py::object ft = f32_scalar(tot);
    py::object new_mean = mean + (delta * fn) / ft;
    py::object m_a = var * fc;
    py::object m_b = bv * fn;
    py::object m2 = (m_a + m_b) + (((delta * delta) * fc) * fn) / ft;
    py::object new_var = m2 / ft;

    // Both results are converted before the first attribute is written, so a failure here cannot
    // leave a new mean beside an old variance.
    py::object mean_out = new_mean.attr("tolist")();
    py::object var_out = new_var.attr("tolist")();
    self.attr("mean") = mean_out;
    self.attr("var") = var_out;
    // The count is stored in double precision although the arithmetic uses it narrowed. In single
    // precision, 16777216 + 1 would stay at 16777216 and the count would stop growing with one-row
    // batches.
    self.attr("epsilon") = py::float_(tot);
}

/// In-place update when the statistics are flat and shaped like the batch moments; false
/// (nothing changed) otherwise.
bool update_flat(py::handle self, const float* bm, const float* bv, std::size_t d,
                 bool scalar, double batch_count) {
    // The fast route: read the attributes into vectors, merge there, then write back. Each `return
    // false` comes before the first attribute is set, so the caller can start again with
    // update_numpy.
    Flat mean, var;
    if (!read_flat(py::object(self.attr("mean")).ptr(), mean) ||
        !read_flat(py::object(self.attr("var")).ptr(), var))
        return false;
    // Form and length must agree exactly, because merge does not broadcast. Statistics held as the
    // number 0.0 with a batch mean of three values go to update_numpy, where they become a list of
    // three.
    if (mean.scalar != scalar || var.scalar != scalar || mean.v.size() != d ||
        var.v.size() != d)
        return false;
    double count = real(self.attr("epsilon"));
    double tot = total_count(count, batch_count);
    merge(mean.v, var.v, bm, bv, count, batch_count, tot);
    // New Python objects are built for both moments first and assigned afterwards, so an
    // allocation failure leaves the old state whole.
    py::object mean_out = write_flat(mean.v, scalar);
    py::object var_out = write_flat(var.v, scalar);
    self.attr("mean") = mean_out;
    self.attr("var") = var_out;
    self.attr("epsilon") = py::float_(tot);
    return true;
}

void update_from_moments(py::object self, py::object batch_mean, py::object batch_var,
                         py::object batch_count) {
    py::object n = kit::arg_int(batch_count, "batch_count");
    double count_d = real(n);
    // The conversion yields contiguous single-precision data, whatever the input's type or
    // strides, which lets merge walk the raw pointers.
    F32Array bm(batch_mean), bv(batch_var);
    // Both moments must be single numbers or both one-dimensional with equal length. A mean of
    // three values with a single variance fails this test and is left to numpy's broadcasting.
    bool same = bm.ndim() == bv.ndim() && bm.ndim() <= 1 && bm.size() == bv.size();
    // An array without dimensions has size 1, so a single number goes through the same loop with d
    // = 1, and the scalar flag makes it come back as a number instead of a list.
    if (same && update_flat(self, bm.data(), bv.data(), static_cast<std::size_t>(bm.size()),
                            bm.ndim() == 0, count_d))
        return;
    update_numpy(self, batch_mean, batch_var, count_d);
}

// ---------------------------------------------------------------------------------------------
// NormalizeSensor

void normalizer_init(py::object self, py::object sample, py::object epsilon,
                     py::object obs_rms) {
    // One of the two must supply the width of the statistics. When both are given `obs_rms` wins
    // and `sample` is not read.
    if (sample.is_none() && obs_rms.is_none()) throw py::value_error(kNeedShape);
    self.attr("epsilon") = py::float_(real(epsilon));
    if (obs_rms.is_none())
        obs_rms = module_attr("RunningMeanStd")(py::arg("shape") = sample.attr("shape"));
    // The statistics object is shared, not copied: a caller that passed it in, or a second
    // normaliser built on it, sees the batches merged here.
    self.attr("obs_rms") = obs_rms;
}

/// Batch mean and population variance along the first axis of a (rows, d) block.
void moments(const float* a, std::size_t rows, std::size_t d, std::vector<float>& mean,
             std::vector<float>& var) {
    // Needs at least one row, since the sum starts from a copy of the first; normalize checks
    // this. Rows (1, 2) and (3, 6) give mean (2, 4) and variance (1, 4).
    const float fr = static_cast<float>(rows);
    mean.assign(a, a + d);
    // Each coordinate adds its rows from top to bottom in single precision. Pairwise summation or
    // a double accumulator would round differently and change the resulting bits.
    for (std::size_t i = 1; i < rows; ++i)
        for (std::size_t j = 0; j < d; ++j) mean[j] = mean[j] + a[i * d + j];
    for (std::size_t j = 0; j < d; ++j) mean[j] = mean[j] / fr;
    var.resize(d);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            float dev = a[i * d + j] - mean[j];
            float sq = dev * dev;
            // The first row assigns instead of adding, because resize does not reset values
            // already in the vector.
            var[j] = i == 0 ? sq : var[j] + sq;
        }
    // Divides by the number of rows, not by rows - 1: merge multiplies this variance by the batch
    // count to recover the sum of squares.
    for (std::size_t j = 0; j < d; ++j) var[j] = var[j] / fr;
}

/// The numpy form of normalize, for statistics that are not flat or not shaped like a row.
py::object normalize_numpy(py::object self, py::array arr) {
    // Calls the update through the object's attribute, so a derived class's own version runs. The
    // mean and variance are read after that call, so the batch is scaled with statistics that
    // already include it, as in the loop version.
    py::object rms = self.attr("obs_rms");
    py::object mean = arr.attr("mean")(py::arg("axis") = 0);
    py::object var = arr.attr("var")(py::arg("axis") = 0);
    rms.attr("update_from_moments")(mean, var, py::int_(arr.shape(0)));
    py::object sqrt = numpy().attr("sqrt");
    py::object scale = sqrt(py::object(rms.attr("np_var")) +
                            f32_scalar(real(self.attr("epsilon"))));
    return (arr - py::object(rms.attr("np_mean"))) / scale;
}

py::object normalize(py::object self, py::object obs) {
    // The conversion makes a copy, so the caller's observations are not altered.
    py::array arr = f32_array(obs);
    // One observation is a batch of one row; a single number is a one-element row.
    if (arr.ndim() == 0) arr = arr.attr("reshape")(1, 1);
    else if (arr.ndim() == 1) arr = arr.attr("reshape")(1, -1);

    py::object rms = self.attr("obs_rms");
    // The type must match exactly: a derived class may replace update_from_moments, which the
    // loops below bypass, so it goes to normalize_numpy. Empty batches go there too, because
    // moments reads a first row.
    if (arr.ndim() == 2 && arr.shape(0) > 0 && is_running_mean_std(rms)) {
        F32Array block(arr);
        std::size_t rows = static_cast<std::size_t>(block.shape(0));
        std::size_t d = static_cast<std::size_t>(block.shape(1));
        Flat mean, var;
        // Single numbers, nested lists and lists whose length differs from the row width fall
        // through to numpy. The temporary objects keep the attributes alive while read_flat looks
        // at their elements.
        if (read_flat(py::object(rms.attr("mean")).ptr(), mean) &&
            read_flat(py::object(rms.attr("var")).ptr(), var) && !mean.scalar &&
            !var.scalar && mean.v.size() == d && var.v.size() == d) {
            std::vector<float> bm, bv;
            moments(block.data(), rows, d, bm, bv);
            // On the statistics object `epsilon` is the running count; the `epsilon` read from
            // self a few lines below is the constant added under the square root.
            double count = real(rms.attr("epsilon"));
            double batch = static_cast<double>(rows);
            double tot = total_count(count, batch);
            merge(mean.v, var.v, bm.data(), bv.data(), count, batch, tot);
            // Read before any attribute of the statistics is written, so a value that is not a
            // number raises while they are still unchanged.
            const float eps = static_cast<float>(real(self.attr("epsilon")));
            // The new array starts with undefined contents; the double loop below fills each
            // element.
            py::array_t<float> out({block.shape(0), block.shape(1)});
            float* o = out.mutable_data();
            const float* a = block.data();
            std::vector<float> scale(d);
            // Uses the merged variance. The added constant matters when a coordinate does not
            // vary: with variance 0 and 1e-8 the scale is about 0.0001, so a zero difference gives
            // 0 instead of 0 / 0.
            for (std::size_t j = 0; j < d; ++j) scale[j] = std::sqrt(var.v[j] + eps);
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < d; ++j) {
                    // With a merged mean of 1.5 and variance of 1, an observation of 2 becomes
                    // about 0.5.
                    float diff = a[i * d + j] - mean.v[j];
                    o[i * d + j] = diff / scale[j];
                }
            // The state is written back last, once the output is complete, and both lists exist
            // before the first assignment.
            py::object mean_out = write_flat(mean.v, false);
            py::object var_out = write_flat(var.v, false);
            rms.attr("mean") = mean_out;
            rms.attr("var") = var_out;
            rms.attr("epsilon") = py::float_(tot);
            return std::move(out);
        }
    }
    // Reached with the statistics still unmodified, since the loop version writes them just before
    // it returns; the batch is therefore not merged twice.
    return normalize_numpy(self, arr);
}

// Uses the statistics as they stand now: with mean 1.5 and variance 1, 0.5 maps back to about 2.
// If other batches were normalised in between, the original values do not come back exactly.
// Unlike normalize, it adds no row dimension, so a one-dimensional input can stay one-dimensional.
py::object unnormalize(py::object self, py::object obs) {
    py::array arr = f32_array(obs);
    py::object rms = self.attr("obs_rms");
    py::object scale = numpy().attr("sqrt")(py::object(rms.attr("np_var")) +
                                            f32_scalar(real(self.attr("epsilon"))));
    return (arr * scale) + py::object(rms.attr("np_mean"));
}

// ---------------------------------------------------------------------------------------------
// Records

/// `data` as keyword arguments of a record: JSON text is parsed first; a dictionary is copied,
/// a record or another mapping turned into one.
py::dict record_kwargs(py::object data) {
    // Parsed text goes through the same tests as any other input, so JSON that holds a list, such
    // as "[1]", ends in the TypeError below.
    if (PyUnicode_Check(data.ptr())) data = kit::import("json").attr("loads")(data);
    if (PyDict_Check(data.ptr())) {
        // A shallow copy: the new dictionary can change without touching the caller's, but nested
        // lists are shared.
        PyObject* copy = PyDict_Copy(data.ptr());
        if (!copy) throw py::python_error();
        return py::steal<py::dict>(copy);
    }
    // Takes the record's fields one level deep; a nested record stays a record instead of becoming
    // a dictionary.
    if (py::isinstance(data, kit::base_model())) return py::dict(data);
    if (py::hasattr(data, "keys")) {
        py::dict out;
        // Reads the mapping through keys() and item access, which is why having `keys` is the test
        // for anything that is not a dict.
        if (PyDict_Merge(out.ptr(), data.ptr(), 1) < 0) throw py::python_error();
        return out;
    }
    // Follows the wording Python itself uses when ** is applied to something that is not a
    // mapping.
    throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                         Py_TYPE(data.ptr())->tp_name);
}

py::object described(const char* text) {
    return kit::import("pydantic").attr("Field")(py::arg("description") = text);
}

// Covers the same two forms as Flat: one number or a flat list of numbers.
py::object number_or_list() {
    py::object f = kit::builtin("float");
    return kit::typing("Union", py::make_tuple(f, kit::typing("List", f)));
}

py::object rms_to_record(py::object cls, py::object rms) {
    return cls(py::arg("mean") = rms.attr("mean"), py::arg("var") = rms.attr("var"),
               py::arg("epsilon") = rms.attr("epsilon"));
}

// Although called on the record class, it returns a RunningMeanStd. Building the record first
// makes pydantic check the input; the statistics then take the checked fields. `shape` can keep
// its default because mean and var are both supplied.
py::object rms_from_json(py::object cls, py::object data) {
    py::object rec = cls(**record_kwargs(data));
    return module_attr("RunningMeanStd")(py::arg("mean") = rec.attr("mean"),
                                         py::arg("var") = rec.attr("var"),
                                         py::arg("epsilon") = rec.attr("epsilon"));
}

// The inner record is built first and embedded, so one model_dump on the outer record yields the
// nested mapping that to_json returns.
py::object normalizer_to_record(py::object cls, py::object normalizer) {
    py::object rms_record = module_attr("RunningMeanStdSchema")
                                .attr("from_running_mean_std")(normalizer.attr("obs_rms"));
    return cls(py::arg("epsilon") = normalizer.attr("epsilon"), py::arg("obs_rms") = rms_record);
}

// The outer record checks the whole input, then its inner record is dumped to a mapping and passed
// to the inner from_json, which returns live statistics. Passing those as `obs_rms` is what lets
// the constructor run without a sample.
py::object normalizer_from_json(py::object cls, py::object data) {
    py::object rec = cls(**record_kwargs(data));
    py::object rms = module_attr("RunningMeanStdSchema")
                         .attr("from_json")(py::object(rec.attr("obs_rms")).attr("model_dump")());
    return module_attr("NormalizeSensor")(py::arg("epsilon") = rec.attr("epsilon"),
                                          py::arg("obs_rms") = rms);
}

/// A read-only property whose getter carries `text` as its documentation.
template <class G>
py::object documented_property(const kit::Class& c, const char* name, G&& getter,
                               const char* text) {
    py::object fget = kit::function(c.module_name(), name, c.qualname() + "." + name,
                                    std::forward<G>(getter), py::arg("self"), kit::doc(text));
    // Only a getter is passed, so assigning to the property raises AttributeError; the state
    // changes through `mean` and `var`.
    return kit::builtin("property")(fget);
}

}  // namespace

KIT_MODULE(scalerprobe, m) {
    m.doc() = "Running statistics and the sensor normaliser, with their schema records.";
    // Imported while this module loads, so a failure to import it makes this module's import fail
    // as well. Both records derive from it.
    py::object base_schema = kit::import("tarvo_core.schemas.rootlayout").attr("BaseSchema");

    kit::Class rms(m, "RunningMeanStd");
    rms.doc("Running per-coordinate mean and population variance with one shared count.\n"
            "\n"
            "Batches are merged with the parallel combination of moments, in single precision. "
            "The state is kept in its serialisable form (numbers and lists), in the attributes "
            "`mean`, `var` and `epsilon` (the running count).\n"
            "\n"
            "Args:\n"
            "    mean (float | list, optional): the starting mean; zeros of `shape` when not given.\n"
            "    var (float | list, optional): the starting variance; ones of `shape` when not "
            "given.\n"
            "    epsilon (float): the starting count. Defaults to 1e-4.\n"
            "    shape (tuple): the shape of one observation. Defaults to () (a single number).\n"
            "\n"
            "Raises:\n"
            "    TypeError: when `shape` is not a tuple.");
    rms.def("__init__", &rms_init, py::arg("mean") = py::none(), py::arg("var") = py::none(),
            py::arg("epsilon") = py::float_(1e-4), py::arg("shape") = py::tuple());
    rms.attr("np_mean", documented_property(
                            rms, "np_mean",
                            [](py::object self) { return f32_array(self.attr("mean")); },
                            "The running mean as a new single-precision numpy array.\n\n"
                            "Built afresh from `mean` at every read (an array of the empty shape "
                            "when `mean` is one number); changing the array changes nothing."));
    rms.attr("np_var", documented_property(
                           rms, "np_var",
                           [](py::object self) { return f32_array(self.attr("var")); },
                           "The running population variance as a new single-precision numpy "
                           "array.\n\n"
                           "Built afresh from `var` at every read, like `np_mean`."));
    rms.def("update_from_moments", &update_from_moments, py::arg("batch_mean"),
            py::arg("batch_var"), py::arg("batch_count"),
            kit::doc("Merge one batch's mean, population variance and row count into the "
                     "statistics.\n"
                     "\n"
                     "Args:\n"
                     "    batch_mean: the batch's mean per coordinate.\n"
                     "    batch_var: the batch's population variance per coordinate.\n"
                     "    batch_count: the number of rows in the batch.\n"
                     "\n"
                     "Raises:\n"
                     "    ValueError: when the total count would be zero."));
    rms.def(
        "to_json",
        [](py::object self, py::object indent) {
            kit::arg_int(indent, "indent");
            py::object schema = module_attr("RunningMeanStdSchema");
            return schema.attr("from_running_mean_std")(self).attr("model_dump")();
        },
        py::kw_only(), py::arg("indent") = py::int_(2),
        kit::doc("The statistics' record in its mapping form.\n"
                 "\n"
                 "Args:\n"
                 "    indent (int): accepted for the JSON text form; the mapping form does not use "
                 "it. Defaults to 2.\n"
                 "\n"
                 "Returns:\n"
                 "    dict: \"mean\", \"var\" and \"epsilon\"; `from_json` reads it back."));
    rms.def_classmethod(
        "from_json",
        [](py::object, py::object data) {
            // The class it is called on is ignored, so a call through a derived class also returns
            // a RunningMeanStd.
            return module_attr("RunningMeanStdSchema").attr("from_json")(data);
        },
        py::arg("data"),
        kit::doc("Running statistics rebuilt from their record.\n\n"
                 "Args:\n"
                 "    data: the record as JSON text or as a mapping with the keys \"mean\", "
                 "\"var\" and \"epsilon\" (the form `to_json` writes).\n\n"
                 "Returns:\n"
                 "    RunningMeanStd: a new statistics object.\n\n"
                 "Raises:\n"
                 "    pydantic.ValidationError: when the record is incomplete or malformed.\n"
                 "    TypeError: when `data` is neither text nor a mapping."));
    // Until this is set no object matches is_running_mean_std, and normalize would take the numpy
    // route for everything.
    rms_type = reinterpret_cast<PyTypeObject*>(rms.finish().ptr());

    kit::Record rms_rec(m, "RunningMeanStdSchema", {base_schema});
    rms_rec.doc("Record of running statistics.");
    rms_rec.field_info("mean", number_or_list(), described("Running mean per coordinate."));
    rms_rec.field_info("var", number_or_list(), described("Running variance per coordinate."));
    rms_rec.field_info("epsilon", kit::builtin("float"),
                       described("Running count (or stability param, depending on your "
                                 "algorithm)."));
    rms_rec.def_classmethod("from_running_mean_std", &rms_to_record,
                            py::arg("running_mean_std"),
                            kit::doc("The record of a statistics object.\n\n"
                                     "Args:\n"
                                     "    running_mean_std: the `RunningMeanStd` to describe; "
                                     "its `mean`, `var` and `epsilon` are read as they are.\n\n"
                                     "Returns:\n"
                                     "    RunningMeanStdSchema: a new record."));
    rms_rec.def_classmethod("from_json", &rms_from_json, py::arg("data"),
                            kit::doc("Running statistics rebuilt from JSON text or a mapping."));
    // Must be finished before the normaliser's record is declared, which uses this class as the
    // type of its `obs_rms` field.
    py::object rms_schema = rms_rec.finish();

    kit::Class ns(m, "NormalizeSensor");
    ns.doc("Centres observations and scales them to unit variance with running statistics.\n"
           "\n"
           "Every observation it normalises is merged into its `RunningMeanStd` (the attribute "
           "`obs_rms`) first.\n"
           "\n"
           "Args:\n"
           "    sample (numpy.ndarray, optional): an observation whose shape the statistics take.\n"
           "    epsilon (float): added to the variance under the square root. Defaults to 1e-8.\n"
           "    obs_rms (RunningMeanStd, optional): statistics to start from.\n"
           "\n"
           "Raises:\n"
           "    ValueError: when neither `sample` nor `obs_rms` is given.\n"
           "\n"
           "Example:\n"
           "    >>> import numpy as np\n"
           "    >>> normalizer = NormalizeSensor(sample=np.zeros(2))\n"
           "    >>> normalizer.normalize(np.array([1.0, 2.0])).shape\n"
           "    (1, 2)");
    ns.def("__init__", &normalizer_init, py::kw_only(), py::arg("sample") = py::none(),
           py::arg("epsilon") = py::float_(1e-8), py::arg("obs_rms") = py::none());
    ns.def("normalize", &normalize, py::arg("obs"),
           kit::doc("Merge `obs` into the statistics, then return it rescaled: (obs - mean) / "
                    "sqrt(var + epsilon).\n"
                    "\n"
                    "Args:\n"
                    "    obs (array-like): one observation, or a batch of observations of the "
                    "statistics' shape.\n"
                    "\n"
                    "Returns:\n"
                    "    numpy.ndarray: the rescaled rows, single precision (one observation comes back as "
                    "a batch of one row)."));
    ns.def("unnormalize", &unnormalize, py::arg("obs"),
           kit::doc("Map rescaled values back: obs * sqrt(var + epsilon) + mean. The statistics "
                    "do not change.\n"
                    "\n"
                    "Args:\n"
                    "    obs (array-like): rescaled values.\n"
                    "\n"
                    "Returns:\n"
                    "    numpy.ndarray: the values in the original scale, single precision."));
    ns.def(
        "to_json",
        [](py::object self) {
            py::object schema = module_attr("NormalizeSensorSchema");
            return schema.attr("from_scalerprobe")(self).attr("model_dump")();
        },
        kit::doc("The normaliser's record in its mapping form.\n"
                 "\n"
                 "Returns:\n"
                 "    dict: \"epsilon\" and \"obs_rms\" (the statistics' record); `from_json` reads "
                 "it back."));
    ns.def_classmethod(
        "from_json",
        [](py::object, py::object data) {
            return module_attr("NormalizeSensorSchema").attr("from_json")(data);
        },
        py::arg("data"),
        kit::doc("A normaliser rebuilt from its record.\n\n"
                 "Args:\n"
                 "    data: the record as JSON text or as a mapping with the keys \"epsilon\" "
                 "and \"obs_rms\" (the form `to_json` writes).\n\n"
                 "Returns:\n"
                 "    NormalizeSensor: a new normaliser holding the recorded statistics.\n\n"
                 "Raises:\n"
                 "    pydantic.ValidationError: when the record is incomplete or malformed.\n"
                 "    TypeError: when `data` is neither text nor a mapping."));
    ns.finish();

    kit::Record ns_rec(m, "NormalizeSensorSchema", {base_schema});
    ns_rec.doc("Record of a sensor normaliser.");
    ns_rec.field_info("epsilon", kit::builtin("float"),
                      described("Stability constant added inside sqrt during normalization."));
    // Typing the field as the record class turns a plain mapping under `obs_rms` into a record
    // during validation; normalizer_from_json relies on that when it calls model_dump on it.
    ns_rec.field_info("obs_rms", rms_schema,
                      described("Running mean/variance state used for normalization."));
    ns_rec.def_classmethod("from_scalerprobe", &normalizer_to_record, py::arg("scalerprobe"),
                           kit::doc("The record of a normaliser.\n\n"
                                    "Args:\n"
                                    "    scalerprobe: the `NormalizeSensor` to describe; its "
                                    "`epsilon` and running statistics are recorded.\n\n"
                                    "Returns:\n"
                                    "    NormalizeSensorSchema: a new record embedding the "
                                    "statistics' record under `obs_rms`."));
    ns_rec.def_classmethod("from_json", &normalizer_from_json, py::arg("data"),
                           kit::doc("A normaliser rebuilt from JSON text or a mapping."));
    ns_rec.finish();
}
