// The quorvex Python module: argument checks and conversions around the core's calls. The work
// itself runs without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/Version.hpp"
#include "python/CoreCalls.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Runs work(stop) on a thread of its own while the calling thread, without the GIL, looks for
// signals every 20 ms; once one came, stop is set and the work ends between two joins or after
// the distance rows in hand. The signal's exception (KeyboardInterrupt) is raised when the work
// has stopped.
template <class Work> auto interruptible(Work&& work) {
    // Declared before result, so it is destroyed after it: the future of std::async waits for its
    // thread in its destructor, and the reference that work holds stays valid even if this
    // function is left by an exception.
    pycore::StopFlag signalled{false};
    // launch::async is required. With the default policy the library may defer the work until
    // get(), and then wait_for would report deferred for ever and the loop below would never end.
    auto result = std::async(std::launch::async, [&] { return work(signalled); });
    {
        // Other Python threads can run while the work does. The GIL is back once this block
        // closes, which the exception handling and the conversions after it rely on.
        py::gil_scoped_release release;
        // wait_for returns as soon as the work is done, so a short call is not stretched to 20 ms;
        // the interval only bounds how long a signal waits to be seen.
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            py::gil_scoped_acquire gil;
            // Runs the pending Python signal handlers. Non-zero means that a handler raised, and
            // its exception is now the pending Python error; a handler that returns normally lets
            // the work go on. Python runs handlers on its main thread only, so calls from other
            // threads are not stopped this way.
            if (PyErr_CheckSignals() != 0) {
                signalled = true;
                break;
            }
        }
        // After a break the work still uses the caller's data and the stop flag, so it must end
        // before anything is unwound. The inner GIL guard is gone by now, so this wait does not
        // block other Python threads.
        result.wait();
    }
    // Tested even if the work finished just as the signal came: a pending Python error must not be
    // left behind a normal return value, so the finished result is dropped.
    if (signalled) {
        try {
            result.get();
        } catch (...) {
            // How the stopped work ended does not matter any more.
        }
        // Takes over the exception that PyErr_CheckSignals left pending; nothing between that call
        // and this line may clear the Python error.
        throw py::error_already_set();
    }
    // Rethrows on the calling thread, with the GIL held, whatever the work threw. This is how a
    // CoreError from the worker reaches pybind11's translation to a Python exception.
    return result.get();
}

// Needs the GIL, so the bindings call it after interruptible has returned. If the user's warning
// filter turns warnings into errors, PyErr_WarnEx returns non-zero and the call raises instead of
// returning its finished result.
void issueWarnings(const std::string& warnings) {
    if (warnings.empty()) return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warnings.c_str(), 1) != 0) throw py::error_already_set();
}

// Uses repr rather than str so that a message tells the text '5' from the number 5.
std::string describe(const py::handle& value) {
    return py::repr(value).cast<std::string>();
}

// The words are matched exactly, case included; anything else, such as "Disk", ends in the
// ValueError.
pycore::TreeVariant parseVariant(const std::string& word) {
    if (word == "auto") return pycore::TreeVariant::Auto;
    if (word == "sorted") return pycore::TreeVariant::Sorted;
    if (word == "memory") return pycore::TreeVariant::Memory;
    if (word == "disk") return pycore::TreeVariant::Disk;
    if (word == "naive") return pycore::TreeVariant::Naive;
    throw py::value_error("variant must be one of 'auto', 'sorted', 'memory', 'disk', 'naive', not '" + word +
                          "'");
}

// Each binding calls this first, so a bad option is refused before any matrix or alignment is
// converted. The variant is passed on as given: "auto" with a memory share yields Auto plus that
// share, and choosing the variant from the two is left to the core.
pycore::CallOptions treeOptions(const std::string& variant, const py::object& memoryShare,
                                const py::object& cacheDir, bool noNegativeLength, int threads,
                                bool progress) {
    pycore::CallOptions options;
    options.variant = parseVariant(variant);
    // None keeps the default of -1, which stands for a share taken from the memory budget.
    if (!memoryShare.is_none()) {
        if (options.variant != pycore::TreeVariant::Auto && options.variant != pycore::TreeVariant::Memory)
            throw py::value_error("memory_share applies to the 'memory' variant only, not to '" + variant +
                                  "'");
        // Python's float() would parse "0.5" or b"0.5", so text has to be refused before the
        // conversion below.
        if (py::isinstance<py::str>(memoryShare) || py::isinstance<py::bytes>(memoryShare))
            throw py::type_error("memory_share must be a number, not " + describe(memoryShare));
        // Accepts whatever Python's float() accepts, NumPy scalars included; for other objects the
        // conversion raises Python's own error.
        const double share = py::float_(memoryShare);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. The ends 0 and 1 are allowed.
        if (!(share >= 0.0 && share <= 1.0))
            throw py::value_error("memory_share must be between 0 and 1, not " + describe(memoryShare));
        options.memoryShare = share;
    }
    if (!cacheDir.is_none()) {
        if (options.variant != pycore::TreeVariant::Auto && options.variant != pycore::TreeVariant::Disk)
            throw py::value_error("cache_dir applies to the 'disk' variant only, not to '" + variant + "'");
        // os.fsdecode takes str, bytes and path objects alike and raises TypeError for other
        // types.
        options.cacheDirectory = py::module_::import("os").attr("fsdecode")(cacheDir).cast<std::string>();
        if (options.cacheDirectory.empty()) throw py::value_error("cache_dir must not be empty");
    }
    if (threads < 0)
        throw py::value_error("threads must be 0 (every processor) or more, not " + std::to_string(threads));
    options.noNegativeLength = noNegativeLength;
    options.threads = threads;
    options.progress = progress;
    return options;
}

// Reduces the accepted spellings to the short words the core's options use: "jukes-cantor" becomes
// "jc", "protein" becomes "p". With None the sequence type stays empty, and the core decides from
// the first sequence.
pycore::AlignmentOptions alignmentOptions(const std::string& model, const py::object& sequenceType,
                                          bool fast) {
    pycore::AlignmentOptions options;
    if (model == "kimura" || model == "kim")
        options.model = "kim";
    else if (model == "jc" || model == "jukes-cantor")
        options.model = "jc";
    else
        throw py::value_error("model must be 'kimura' or 'jc', not '" + model + "'");
    if (!sequenceType.is_none()) {
        // Any object is taken by its str() form, so the number 5 turns into "5" and fails the
        // comparisons below; the message then shows the repr of the original object.
        const std::string type = py::str(sequenceType);
        if (type == "dna" || type == "d")
            options.sequenceType = "d";
        else if (type == "protein" || type == "p")
            options.sequenceType = "p";
        else
            throw py::value_error("sequence_type must be None, 'dna' or 'protein', not " +
                                  describe(sequenceType));
    }
    options.fast = fast;
    return options;
}

// The set holds views into names, not copies, so names must stay unchanged while the loop runs.
// The first name that repeats an earlier one is reported; two empty names count as a repeat.
void refuseRepeatedNames(const NameList& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second)
            throw py::value_error("the name '" + name + "' appears more than once");
}

// Values are read straight from the array's buffer, whatever its strides, and rounded to float
// exactly as the matrix reader rounds parsed text. Tiles of 64 x 64 keep both C and Fortran order
// reads cache-friendly.
constexpr py::ssize_t TILE = 64;

// The strides are in bytes and may be negative; base is the address of element (0, 0). In a
// C-ordered 3 x 3 float64 array they are 24 and 8, so element (2, 1) lies at byte 2 * 24 + 1 * 8 =
// 56.
template <class T>
float valueAt(const char* base, py::ssize_t rowStride, py::ssize_t columnStride, py::ssize_t i,
              py::ssize_t j) {
    T value;
    // A strided array may place its values at unaligned addresses, where reading through a T
    // pointer would be undefined; memcpy works at any address.
    std::memcpy(&value, base + i * rowStride + j * columnStride, sizeof(T));
    return static_cast<float>(value);
}

// Stream formatting gives up to six significant digits without padding: 0.1f reads 0.1, where
// std::to_string would write 0.100000.
std::string numberText(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

/// Refuses what the matrix readers refuse (a value that is not finite, a non-zero diagonal entry)
/// and returns their warning for the first pair that differs from its mirror, or nothing.
template <class T>
std::string checkValues(const char* base, py::ssize_t n, py::ssize_t rowStride, py::ssize_t columnStride,
                        const NameList& names) {
    // The value n means "nothing found", as valid indices end at n - 1. It also makes before()
    // true for the first hit, since every row is smaller than n.
    py::ssize_t badRow = n, badColumn = n, diagonal = n, oddRow = n, oddColumn = n;
    // Tiles are not visited in row order, so the first hit met is not always the first in the
    // matrix. With n = 100, a bad value at (5, 3) is met in the first tile and one at (0, 70) in
    // the second; before() lets (0, 70) replace it, so the message does not depend on the tiling.
    const auto before = [](py::ssize_t i, py::ssize_t j, py::ssize_t row, py::ssize_t column) {
        return i < row || (i == row && j < column);
    };
    for (py::ssize_t i0 = 0; i0 < n; i0 += TILE)
        for (py::ssize_t j0 = 0; j0 < n; j0 += TILE)
            for (py::ssize_t i = i0; i < std::min(n, i0 + TILE); ++i)
                for (py::ssize_t j = j0; j < std::min(n, j0 + TILE); ++j) {
                    // The tests look at the value after rounding to float, the one the tree is
                    // built from. A float64 of 1e39 is finite but rounds to infinity, and so is
                    // refused.
                    const float value = valueAt<T>(base, rowStride, columnStride, i, j);
                    if (!std::isfinite(value) && before(i, j, badRow, badColumn)) {
                        badRow = i;
                        badColumn = j;
                    }
                    if (i == j && value != 0.0f) diagonal = std::min(diagonal, i);
                    // Only j > i is examined, so each pair is compared once. before() stands ahead
                    // of the second read, so once an early pair is known, later ones cost no
                    // access to the mirrored value.
                    if (j > i && before(i, j, oddRow, oddColumn) &&
                        value != valueAt<T>(base, rowStride, columnStride, j, i)) {
                        oddRow = i;
                        oddColumn = j;
                    }
                }
    // Non-finite values are reported before the other findings. A NaN on the diagonal sets both
    // badRow and diagonal, and a NaN off it differs from its mirror; in both cases this message is
    // the one given.
    if (badRow < n) {
        throw pycore::CoreError("ERROR: The distance at row " + std::to_string(badRow) + ", column " +
                                    std::to_string(badColumn) + " is not a finite number.",
                                1);
    }
    if (diagonal < n) {
        throw pycore::CoreError(
            "ERROR: Row " + std::to_string(diagonal) + " of the distance matrix gives '" + names[diagonal] +
                "' the non-zero distance " +
                numberText(valueAt<T>(base, rowStride, columnStride, diagonal, diagonal)) + " to itself.",
            1);
    }
    // An empty text means symmetric, and issueWarnings ignores it. Otherwise oddRow < oddColumn
    // holds, so the second distance in the message is the one below the diagonal, which is the one
    // used.
    if (oddRow == n) return {};
    return "WARNING: The distance matrix is not symmetric: row " + std::to_string(oddRow) + " gives '" +
           names[oddRow] + "' and '" + names[oddColumn] + "' the distance " +
           numberText(valueAt<T>(base, rowStride, columnStride, oddRow, oddColumn)) + ", row " +
           std::to_string(oddColumn) + " gives " +
           numberText(valueAt<T>(base, rowStride, columnStride, oddColumn, oddRow)) +
           "; the values below the diagonal are used.";
}

// Rows are numbered in the whole matrix, out from the start of the block: row first goes to
// out[0]. Each out[k] must have room for n values, or for first + k + 1 with lowerTriangle.
template <class T>
float readTiles(const char* base, py::ssize_t n, py::ssize_t rowStride, py::ssize_t columnStride,
                int32_t first, int32_t count, float* const* out, bool lowerTriangle) {
    // Stays 0 if count is 0 or all values are 0. It is taken from the rounded floats written to
    // out, not from the array's own doubles.
    float largest = 0.0f;
    const py::ssize_t end = first + count;
    // Row tiles start at first, not at a multiple of 64: first = 10 and count = 100 gives the rows
    // 10 to 73 and then 74 to 109.
    for (py::ssize_t i0 = first; i0 < end; i0 += TILE)
        for (py::ssize_t j0 = 0; j0 < n; j0 += TILE)
            for (py::ssize_t i = i0; i < std::min(end, i0 + TILE); ++i) {
                float* row = out[i - first];
                // With lowerTriangle, row 70 has 71 columns: the first tile fills 0 to 63, the
                // second 64 to 70, and for later tiles the inner loop does not run. Nothing is
                // written past the diagonal, so a triangular buffer is enough.
                const py::ssize_t columns = lowerTriangle ? std::min(n, i + 1) : n;
                for (py::ssize_t j = j0; j < std::min(columns, j0 + TILE); ++j) {
                    // Every variant builds from the lower triangle, mirrored, as from a matrix file.
                    row[j] = j <= i ? valueAt<T>(base, rowStride, columnStride, i, j)
                                    : valueAt<T>(base, rowStride, columnStride, j, i);
                    largest = std::max(largest, std::fabs(row[j]));
                }
            }
    return largest;
}

// The text in what names the argument in the error. The position shown is zero-based and equals
// list.size(), because a name is added only after its check.
NameList nameList(const py::object& names, const char* what) {
    NameList list;
    for (const py::handle& name : py::iter(names)) {
        if (!py::isinstance<py::str>(name))
            throw py::type_error(std::string(what) + " must be strings; position " +
                                 std::to_string(list.size()) + " holds " + describe(name));
        list.push_back(name.cast<std::string>());
    }
    return list;
}

// A float32 or float64 array is used as it is (any strides); anything else goes through numpy's
// own conversion to float64.
py::array floatArray(const py::object& data) {
    if (py::isinstance<py::array>(data)) {
        // Only takes another reference to the caller's array; no values are copied.
        auto array = py::reinterpret_borrow<py::array>(data);
        // is() compares the identity of the dtype objects. NumPy keeps one object for each native
        // built-in type, so a byte-swapped float64 array does not match and takes the conversion
        // below, as integer arrays do.
        if (array.dtype().is(py::dtype::of<float>()) || array.dtype().is(py::dtype::of<double>()))
            return array;
    }
    // Refused by type first: NumPy can turn None into a zero-dimensional NaN and numeric text into
    // a number, and the caller would then get a puzzling complaint about the shape.
    if (py::isinstance<py::str>(data) || py::isinstance<py::bytes>(data) || data.is_none())
        throw py::type_error("distances must be a square array of numbers, not " +
                             py::str(data.get_type().attr("__name__")).cast<std::string>());
    // forcecast also permits conversions that lose precision, such as from int64. ensure() clears
    // the Python error and returns an empty object on failure, so the test that follows must raise
    // its own.
    auto converted = py::array_t<double, py::array::forcecast>::ensure(data);
    if (!converted)
        throw py::type_error("distances must be a square array of numbers, not " + describe(data));
    return converted;
}

// The array holds the reference that keeps the values alive while an ArrayView points into them,
// so this object must outlive the view.
struct MatrixArgument {
    py::array array;
    std::shared_ptr<NameList> names;
};

// NumPy arrays are kept out of the labelled case because each has a .data attribute of its own, a
// raw buffer. The shape is settled before the names, since the default names and the count check
// need n.
MatrixArgument matrixArgument(const py::object& distances, const py::object& names) {
    // Something with .data and .ids is read as a labelled matrix (scikit-bio's DistanceMatrix).
    const bool labelled = !py::isinstance<py::array>(distances) && py::hasattr(distances, "data") &&
                          py::hasattr(distances, "ids");
    MatrixArgument argument{floatArray(labelled ? distances.attr("data") : distances), nullptr};
    const py::array& array = argument.array;
    // ndim is tested first, as asking for shape(1) of an array with fewer dimensions would throw.
    if (array.ndim() != 2 || array.shape(0) != array.shape(1)) {
        // Follows Python's way of writing tuples: a vector of five gives (5,), a 3 x 4 array gives
        // (3, 4).
        std::string shape = "(";
        for (py::ssize_t d = 0; d < array.ndim(); ++d)
            shape += (d ? ", " : "") + std::to_string(array.shape(d));
        throw py::value_error("distances must be a square matrix, not of shape " + shape +
                              (array.ndim() == 1 ? ",)" : ")"));
    }
    const py::ssize_t n = array.shape(0);
    if (n < 2) throw pycore::CoreError("ERROR: At least 2 taxa are needed to build a tree.", 1);
    // The core counts rows in int32_t; this bound makes the narrowing in ArrayView::size() exact.
    if (n > INT32_MAX) throw py::value_error("distances has more taxa than the core can hold");

    NameList list;
    // Names given by the caller win over the object's own ids. They must be str, whereas ids go
    // through str(), so integer ids are accepted.
    if (!names.is_none()) {
        list = nameList(names, "names");
    } else if (labelled) {
        for (const py::handle& id : py::iter(distances.attr("ids")))
            list.push_back(py::str(id).cast<std::string>());
    } else {
        for (py::ssize_t i = 0; i < n; ++i)
            list.push_back(std::to_string(i));
    }
    if (static_cast<py::ssize_t>(list.size()) != n)
        throw py::value_error("names holds " + std::to_string(list.size()) + " names for " +
                              std::to_string(n) + " taxa");
    refuseRepeatedNames(list);
    argument.names = std::make_shared<NameList>(std::move(list));
    return argument;
}

// The array's layout, taken with the GIL so that the rows can be read without it.
class ArrayView : public pycore::MatrixSource {
  public:
    // Needs a two-dimensional array of float or double, which matrixArgument provides; that is why
    // "not float" can stand for double. The view takes no reference to the array.
    explicit ArrayView(const py::array& array)
        : base(static_cast<const char*>(array.data())), n(array.shape(0)), rowStride(array.strides(0)),
          columnStride(array.strides(1)), single(array.dtype().is(py::dtype::of<float>())) {}

    int32_t size() const override { return static_cast<int32_t>(n); }
    // Touches raw memory only and no Python object, so the worker may call it without the GIL. The
    // element type is chosen once for a block, not for each value.
    float readRows(int32_t first, int32_t count, float* const* out, bool lowerTriangle) const override {
        return single ? readTiles<float>(base, n, rowStride, columnStride, first, count, out, lowerTriangle)
                      : readTiles<double>(base, n, rowStride, columnStride, first, count, out, lowerTriangle);
    }
    /// Every value, also those the variant does not read, is checked.
    std::string checkedValues(const NameList& names) const {
        return single ? checkValues<float>(base, n, rowStride, columnStride, names)
                      : checkValues<double>(base, n, rowStride, columnStride, names);
    }

  private:
    // Borrowed from the array; valid only while the array is alive.
    const char* base;
    py::ssize_t n, rowStride, columnStride;
    bool single;
};

// Names and residues are copied into C++ strings while the GIL is held, so that the worker needs
// no Python object.
pycore::AlignmentSource alignmentSource(const py::object& alignment) {
    pycore::AlignmentSource source;
    // Has to come before the test for iterables: a str is iterable itself, and a path would be
    // read as a row of one-character items. bytes count as a path as well.
    if (py::isinstance<py::str>(alignment) || py::isinstance<py::bytes>(alignment) ||
        py::hasattr(alignment, "__fspath__")) {
        source.fromFile = true;
        source.fileName = py::module_::import("os").attr("fsdecode")(alignment).cast<std::string>();
        return source;
    }
    if (!py::isinstance<py::iterable>(alignment))
        throw py::type_error("alignment must be a file path or a sequence of (name, sequence) pairs, not " +
                             describe(alignment));
    NameList names;
    // Goes through the input once, so a generator will do.
    for (const py::handle& item : py::iter(alignment)) {
        // Zero-based; it equals the number of sequences already taken, because each item either
        // adds one or throws.
        const std::string position = std::to_string(source.sequences.size());
        py::object name, residues;
        if (py::hasattr(item, "id") && py::hasattr(item, "seq")) { // a Biopython SeqRecord
            name = py::str(item.attr("id"));
            residues = item.attr("seq");
        } else if (!py::isinstance<py::str>(item) && py::isinstance<py::sequence>(item) &&
                   py::len(item) == 2) {
            // Reached only for sequences of length two that are not str. Without that exclusion
            // the item "AC" would pass as the name "A" with the residues "C".
            name = item[py::int_(0)];
            residues = item[py::int_(1)];
        } else {
            throw py::type_error("alignment item " + position + " must be a (name, sequence) pair, not " +
                                 describe(item));
        }
        if (!py::isinstance<py::str>(name))
            throw py::type_error("alignment item " + position + " must have a str name, not " +
                                 describe(name));
        // Sequence objects are taken by their str() form. Lists, tuples and None are refused
        // because str() works on them too, and brackets, quotes or the word None would end up as
        // residues.
        std::string text;
        if (py::isinstance<py::str>(residues) || py::isinstance<py::bytes>(residues))
            text = residues.cast<std::string>();
        else if (!py::isinstance<py::list>(residues) && !py::isinstance<py::tuple>(residues) &&
                 !residues.is_none())
            text = py::str(residues).cast<std::string>(); // a Biopython Seq or scikit-bio sequence
        else
            throw py::type_error("alignment item " + position + " must have a str sequence, not " +
                                 describe(residues));
        names.push_back(name.cast<std::string>());
        source.sequences.emplace_back(names.back(), std::move(text));
    }
    // Applies to sequences passed in memory; a file path has returned earlier, before its names
    // are known here.
    refuseRepeatedNames(names);
    return source;
}

const char* const NJ_DOC =
    R"(nj(distances, names=None, *, variant="auto", memory_share=None, cache_dir=None, no_negative_length=False, threads=0, progress=False) -> str

Builds the canonical neighbour-joining tree of a distance matrix and returns
its Newick line (without a line end): the line the quorvex command line
writes for the same matrix and options.

distances: a square array-like of numbers. A NumPy float32 or float64 array
    is read in place, in C or Fortran order or any strides; other inputs go
    through numpy.asarray(..., float64). An object with .data and .ids, such
    as scikit-bio's DistanceMatrix, gives both the values and the names.
    Values are rounded to single precision, as the command line rounds the
    numbers of a PHYLIP file. As there, the diagonal must be zero and the
    values below it are used (a RuntimeWarning names the first pair that
    differs from its mirror).
names: one str per row; default the object's ids, else "0", "1", ...
variant: "auto" (chosen from the machine's memory, as the command line does),
    "sorted" (like -r), "memory" (memory-efficient, -k), "disk" (matrix in
    cache files, -d) or "naive" (-s). Each is canonical neighbour-joining and
    gives the command line's line for that variant.
memory_share: the share (0 to 1) of each sorted row the "memory" variant
    keeps, taken as the whole percent -k takes; given with "auto" it selects
    "memory". Without it "memory" keeps as many as the memory budget holds.
cache_dir: directory for the cache files of the "disk" variant; given with
    "auto" it selects "disk" (like -d). Default: TMPDIR, TMP, TEMP or /tmp.
no_negative_length: the joiners adjust negative branch lengths (like -n).
threads: threads of the joiners; 0 means every usable processor (like -c).
progress: show the command line's percentage display on standard error.

Raises quorvex.Error (a ValueError) with the command line's message when the
core refuses the data, ValueError or TypeError for bad arguments. The work
runs without the GIL; Ctrl-C stops it between two joins and raises
KeyboardInterrupt.)";

const char* const DISTANCES_DOC =
    R"(distances(alignment, *, model="kimura", sequence_type=None, fast=True, threads=0) -> (names, numpy.ndarray)

Estimates every pairwise distance of an alignment: the values the command
line writes with -o m, before they are formatted, as an n x n float32 array
(symmetric, zero diagonal), and the list of names in alignment order.

alignment: a path to a file the command line reads (Stockholm, FASTA), or an
    iterable of (name, sequence) pairs or of Biopython SeqRecords.
model: "kimura" (default) or "jc" (Jukes-Cantor).
sequence_type: None (decided from the alignment), "dna" or "protein" (-t).
fast: the bit-parallel estimators (default); False uses the
    character-by-character one (like -f).
threads: distance threads; 0 means every usable processor (like -c).

Ctrl-C stops the work after the rows in hand and raises KeyboardInterrupt.)";

const char* const TREE_DOC =
    R"(tree(alignment, *, bootstrap=0, seed=None, model="kimura", sequence_type=None, fast=True, variant="auto", memory_share=None, cache_dir=None, no_negative_length=False, threads=0, progress=False) -> str

The whole command-line run for an alignment (or a PHYLIP matrix file): the
distances, the neighbour-joining tree and, with bootstrap > 0, that many
replicates whose support percentages annotate the tree. Returns the Newick
line without its line end.

bootstrap: number of bootstrap replicates (like -b); 0 means none.
seed: the seed of the replicates' column draws (an int >= 0, like --seed);
    None draws one from the entropy source, as the command line does
    without --seed, so replicates differ between runs.
The other arguments are those of quorvex.distances and quorvex.nj.)";

} // namespace

PYBIND11_MODULE(quorvex, m) {
    m.doc() = "Exact, fast canonical neighbour-joining: the quorvex core as a Python module.";
    m.attr("__version__") = QUORVEX_VERSION;
    // The docstrings carry their own signature lines, with the defaults as Python users write them.
    py::options options;
    // The setting lasts as long as the options object lives, so it must be made before the m.def
    // calls and stay in scope until the last of them.
    options.disable_function_signatures();
    // From here on a CoreError leaving a binding becomes quorvex.Error, which callers can also
    // catch as ValueError. Only the message crosses over; the status does not.
    py::register_exception<pycore::CoreError>(m, "Error", PyExc_ValueError).attr("__doc__") =
        "A failure the quorvex core reports; its text is the command line's message.";

    m.def(
        "nj",
        [](const py::object& distances, const py::object& names, const std::string& variant,
           const py::object& memoryShare, const py::object& cacheDir, bool noNegativeLength, int threads,
           bool progress) {
            const pycore::CallOptions options =
                treeOptions(variant, memoryShare, cacheDir, noNegativeLength, threads, progress);
            // A named local, not a temporary: view keeps a bare pointer into its array until the
            // worker has finished.
            MatrixArgument argument = matrixArgument(distances, names);
            const ArrayView view(argument.array);
            // Both are written on the worker thread and read after interruptible has returned.
            // Waiting for the future orders these accesses, so no lock is needed.
            std::string asymmetry, warnings;
            std::string newick = interruptible([&](const pycore::StopFlag& stop) {
                // Runs on the worker because it reads all n * n values. It comes before the tree,
                // so that data it refuses throws before any joining starts.
                asymmetry = view.checkedValues(*argument.names);
                return pycore::treeFromMatrix(view, argument.names, options, stop, warnings);
            });
            issueWarnings(asymmetry);
            issueWarnings(warnings);
            return newick;
        },
        NJ_DOC, "distances"_a, "names"_a = py::none(), py::kw_only(), "variant"_a = "auto",
        "memory_share"_a = py::none(), "cache_dir"_a = py::none(), "no_negative_length"_a = false,
        "threads"_a = 0, "progress"_a = false);

    m.def(
        "distances",
        [](const py::object& alignment, const std::string& model, const py::object& sequenceType, bool fast,
           int threads) {
            // Only threads comes from the caller; going through treeOptions gives it the same
            // check and message as in nj.
            const pycore::CallOptions options =
                treeOptions("auto", py::none(), py::none(), false, threads, false);
            const pycore::AlignmentOptions modelOptions = alignmentOptions(model, sequenceType, fast);
            const pycore::AlignmentSource source = alignmentSource(alignment);
            std::string warnings;
            auto [names, rows] = interruptible([&](const pycore::StopFlag& stop) {
                return pycore::distancesOf(source, modelOptions, options, stop, warnings);
            });
            issueWarnings(warnings);
            const auto n = static_cast<py::ssize_t>(rows.size());
            // Allocating a NumPy array needs the GIL, so it happens before the release below. The
            // array is C-contiguous, so row i starts at values + i * n.
            py::array_t<float> matrix({n, n});
            float* values = matrix.mutable_data();
            {
                // The copy works on plain memory, and no other Python code can reach matrix yet.
                py::gil_scoped_release release;
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::copy_n(rows[i].get(), n, values + i * n);
                    // Frees each row once it is copied, so the core's rows shrink while the array
                    // fills. For 10000 sequences each of the two takes 400 MB.
                    rows[i].reset();
                }
            }
            return py::make_tuple(py::cast(names), matrix);
        },
        DISTANCES_DOC, "alignment"_a, py::kw_only(), "model"_a = "kimura", "sequence_type"_a = py::none(),
        "fast"_a = true, "threads"_a = 0);

    m.def(
        "tree",
        [](const py::object& alignment, int bootstrap, const py::object& seed, const std::string& model,
           const py::object& sequenceType, bool fast, const std::string& variant,
           const py::object& memoryShare, const py::object& cacheDir, bool noNegativeLength, int threads,
           bool progress) {
            const pycore::CallOptions options =
                treeOptions(variant, memoryShare, cacheDir, noNegativeLength, threads, progress);
            const pycore::AlignmentOptions modelOptions = alignmentOptions(model, sequenceType, fast);
            if (bootstrap < 0)
                throw py::value_error("bootstrap must be 0 or more, not " + std::to_string(bootstrap));
            // A negative seed asks the core for an entropy seed, so -1 stands for None, and
            // negative numbers from the caller are refused below.
            int64_t seedValue = -1;
            if (!seed.is_none()) {
                if (!py::isinstance<py::int_>(seed))
                    throw py::type_error("seed must be an int, not " + describe(seed));
                seedValue = seed.cast<int64_t>();
                if (seedValue < 0) throw py::value_error("seed must be 0 or more, not " + describe(seed));
            }
            // Read after all options are checked, so a wrong option does not use up a generator
            // passed as the alignment.
            const pycore::AlignmentSource source = alignmentSource(alignment);
            std::string warnings;
            // The lambda refers to the locals above; this is sound because interruptible does not
            // return before the worker has ended.
            std::string newick = interruptible([&](const pycore::StopFlag& stop) {
                return pycore::treeFromAlignment(source, modelOptions, options, bootstrap, seedValue, stop,
                                                 warnings);
            });
            issueWarnings(warnings);
            return newick;
        },
        TREE_DOC, "alignment"_a, py::kw_only(), "bootstrap"_a = 0, "seed"_a = py::none(),
        "model"_a = "kimura", "sequence_type"_a = py::none(), "fast"_a = true, "variant"_a = "auto",
        "memory_share"_a = py::none(), "cache_dir"_a = py::none(), "no_negative_length"_a = false,
        "threads"_a = 0, "progress"_a = false);
}
