// Reads a Keras 2 network definition layer by layer. Everything that changes what a layer
// computes at inference is checked; anything unknown is refused by name rather than guessed.
#include "evaluator/definition.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "evaluator/failures.hpp"

namespace corvane::evaluator {

namespace {

// Layers that are the identity at inference on a batch of feature rows.
constexpr std::array<std::string_view, 7> identity_layers{
    "Dropout", "GaussianNoise", "GaussianDropout", "AlphaDropout", "ActivityRegularization",
    "Flatten", "InputLayer"};

// Works on a value of whatever type, since it is Python's str(): None reads "None" and a dict its
// printed form. A caller that needs a real string checks the type first.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// Throws on anything but a dict, otherwise returns a new reference to the same object, not a copy.
// `what` only names the place in the message.
py::dict as_dict(py::handle value, const std::string& what) {
  if (!py::isinstance<py::dict>(value)) {
    throw BadDocument("network definition: " + what + " is not a JSON object");
  }
  return py::reinterpret_borrow<py::dict>(value);
}

py::list as_list(py::handle value, const std::string& what) {
  if (!py::isinstance<py::list>(value)) {
    throw BadDocument("network definition: " + what + " is not a JSON array");
  }
  return py::reinterpret_borrow<py::list>(value);
}

// The member, or None when the object has none.
py::object member(const py::dict& object, const char* key) {
  // A key stored as JSON null also gives None, so callers treat null and a missing key alike.
  return object.contains(key) ? py::reinterpret_borrow<py::object>(object[key]) : py::none();
}

py::object required(const py::dict& object, const char* key, const std::string& what) {
  // Only a missing key is refused here. A null value comes back as None and is left to the
  // caller's own type check.
  if (!object.contains(key)) throw BadDocument("network definition: " + what + " has no \"" + key + "\"");
  return object[key];
}

// One layer of the definition as the chain holds it.
struct LayerEntry {
  std::string name;
  std::string class_name;
  py::dict config;
  // Kept because functional_chain reads "inbound_nodes" from it, which sits beside the config and
  // not inside it.
  py::object entry;  // the layer's whole object (functional models: with its inbound nodes)
};

// The name is looked for in the config, then in the outer object, and falls back to "layer 3" for
// index 3. It serves in messages and, for functional models, as the key that inbound nodes refer
// to.
LayerEntry layer_entry(py::handle value, std::size_t index) {
  const std::string where = "layer " + std::to_string(index);
  py::dict entry = as_dict(value, where);
  LayerEntry layer;
  layer.class_name = text_of(required(entry, "class_name", where));
  layer.config = as_dict(required(entry, "config", where), where + " config");
  py::object name = member(layer.config, "name");
  if (name.is_none()) name = member(entry, "name");
  layer.name = name.is_none() ? where : text_of(name);
  layer.entry = py::reinterpret_borrow<py::object>(value);
  return layer;
}

std::string label(const LayerEntry& layer) {
  return "layer '" + layer.name + "' (" + layer.class_name + ")";
}

// The layer's dtype policy must be plain float32: anything else computes in another precision.
void check_dtype(const LayerEntry& layer) {
  // A layer that states no dtype, or null, passes. The policy may be a plain string or a
  // serialized object, and both are reduced to one name for the comparison below.
  py::object dtype = member(layer.config, "dtype");
  if (dtype.is_none()) return;
  std::string name;
  if (py::isinstance<py::str>(dtype)) {
    name = text_of(dtype);
  } else if (py::isinstance<py::dict>(dtype)) {
    py::dict policy = py::reinterpret_borrow<py::dict>(dtype);
    py::object inner = member(policy, "config");
    // For {"class_name": "Policy", "config": {"name": "mixed_float16"}} the name is
    // "mixed_float16", which is refused. A config without a name yields "None" and is refused too.
    if (py::isinstance<py::dict>(inner)) {
      name = text_of(member(py::reinterpret_borrow<py::dict>(inner), "name"));
    } else {
      // Without an inner config the whole dict's text becomes the name. It cannot equal "float32",
      // so the layer is refused and the message shows what was stored.
      name = text_of(dtype);
    }
  } else {
    name = text_of(dtype);
  }
  if (name != "float32") throw Unsupported(label(layer) + ": dtype policy '" + name + "'");
}

// The input width from a shape such as [null, 7]; only rows of features are supported.
std::optional<std::size_t> feature_width(const LayerEntry& layer) {
  // The first key that holds a shape decides; the second is read only when the first is missing or
  // null.
  for (const char* key : {"batch_input_shape", "batch_shape"}) {
    py::object shape = member(layer.config, key);
    if (shape.is_none()) continue;
    py::list dims = as_list(shape, label(layer) + " " + key);
    // [null, 7] gives 7. [null, 10, 7] has three dimensions and [32, 7] fixes the batch size, so
    // both are refused.
    if (dims.size() != 2 || !dims[0].is_none() || !py::isinstance<py::int_>(dims[1])) {
      throw Unsupported(label(layer) + ": input shape " + text_of(shape) +
                        " (only [null, features] is supported)");
    }
    return dims[1].cast<std::size_t>();
  }
  // No shape here is not an error: read_network goes on to later layers and finally to the first
  // kernel.
  return std::nullopt;
}

Activation activation_of(const LayerEntry& layer) {
  // Missing and null both mean linear, as in Keras. A serialized object in place of a name is
  // refused, because its settings would not be read.
  py::object value = member(layer.config, "activation");
  if (value.is_none()) return Activation::linear;
  if (!py::isinstance<py::str>(value)) {
    throw Unsupported(label(layer) + ": activation " + text_of(value) +
                      " (only built-in activations given by name are supported)");
  }
  const std::string name = text_of(value);
  // A name that activation_named does not know ends in Unsupported, so the layer is never run with
  // a substitute.
  if (auto activation = activation_named(name)) return *activation;
  throw Unsupported(label(layer) + ": activation '" + name + "'");
}

// `otherwise` stands in for a missing or null key. Numbers and strings such as 1 or "true" are
// refused and not converted.
bool flag(const LayerEntry& layer, const char* key, bool otherwise) {
  py::object value = member(layer.config, key);
  if (value.is_none()) return otherwise;
  if (!py::isinstance<py::bool_>(value)) {
    throw BadDocument("network definition: " + label(layer) + ": \"" + key + "\" is not true or false");
  }
  return value.cast<bool>();
}

void check_input_layer(const LayerEntry& layer) {
  if (flag(layer, "sparse", false)) throw Unsupported(label(layer) + ": sparse inputs");
  if (flag(layer, "ragged", false)) throw Unsupported(label(layer) + ": ragged inputs");
}

// The weight list, read entry by entry as the layers ask for them.
class Weights {
 public:
  // A list or a tuple passes. read_network indexes the same object as a sequence later and relies
  // on this check having run first.
  explicit Weights(py::handle weights) {
    if (!py::isinstance<py::list>(weights) && !py::isinstance<py::tuple>(weights)) {
      throw BadDocument("weights: not a list of arrays");
    }
    entries_ = py::reinterpret_borrow<py::sequence>(weights);
  }

  // The next entry as float32 values, checked against the shape the layer expects.
  std::vector<float> take(const LayerEntry& layer, const char* what, std::size_t rows,
                          std::optional<std::size_t> columns) {
    // The position advances with each call, so the calls must follow the order of the list: for
    // two Dense layers with bias, arrays 0 and 1 are the first kernel and bias, 2 and 3 the
    // second.
    const std::size_t index = next_++;
    if (index >= entries_.size()) {
      throw BadDocument("weights: " + label(layer) + " needs its " + what + " (weight array " +
                        std::to_string(index) + "), the list has " +
                        std::to_string(entries_.size()) + " arrays");
    }
    // Nested lists and other number types become one contiguous row-major block of doubles. The
    // flat copy below and the kernel layout in DenseLayer both depend on that order.
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        entries_[index]);
    if (!values) throw py::error_already_set();
    // With `columns` the array must be a matrix, without it a vector. For 7 inputs and 16 units
    // the kernel must be (7, 16) and the bias (16); a (16, 7) kernel is refused although it also
    // holds 112 values.
    const bool fits = columns ? values.ndim() == 2 && std::size_t(values.shape(0)) == rows &&
                                    std::size_t(values.shape(1)) == *columns
                              : values.ndim() == 1 && std::size_t(values.shape(0)) == rows;
    if (!fits) {
      std::string shape;
      for (py::ssize_t d = 0; d < values.ndim(); ++d) {
        shape += (d ? ", " : "") + std::to_string(values.shape(d));
      }
      const std::string expected =
          columns ? std::to_string(rows) + ", " + std::to_string(*columns) : std::to_string(rows);
      throw BadDocument("weights: " + label(layer) + " " + what + " (weight array " +
                        std::to_string(index) + ") has shape (" + shape + "), the layer needs (" +
                        expected + ")");
    }
    const double* data = values.data();
    return std::vector<float>(data, data + values.size());  // round to nearest, as Keras assigns
  }

  // Must run after the last layer has taken its arrays. take has already refused a list that is
  // too short, so a difference here means arrays left over.
  void check_all_used() const {
    if (next_ != entries_.size()) {
      throw BadDocument("weights: the list has " + std::to_string(entries_.size()) +
                        " arrays, the network takes " + std::to_string(next_));
    }
  }

 private:
  py::sequence entries_;
  // Index of the next array to hand out, and so also the number taken so far.
  std::size_t next_ = 0;
};

// A functional model's layers put in the order of its one path from input to output.
std::vector<LayerEntry> functional_chain(const py::dict& config) {
  // The order in which the layers are listed is not relied on. They are indexed by name, and the
  // path is rebuilt from each layer's inbound nodes.
  py::list layers = as_list(required(config, "layers", "the model config"), "\"layers\"");
  std::map<std::string, LayerEntry> by_name;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LayerEntry layer = layer_entry(layers[i], i);
    // emplace keeps the first of two layers with the same name. The map then ends up smaller than
    // the list, which the count check at the end catches.
    by_name.emplace(layer.name, layer);
  }
  // Returns the layer name of the model's single input or output. The entry is a list such as
  // ["dense_2", 0, 0], and its first element is the name.
  auto one_end = [&](const char* key) {
    py::list ends = as_list(required(config, key, "the model config"), std::string("\"") + key + "\"");
    if (ends.size() != 1) {
      throw Unsupported(std::string("model: ") + std::to_string(ends.size()) + " " +
                        (std::string(key) == "input_layers" ? "inputs" : "outputs") +
                        " (only one input and one output are supported)");
    }
    py::list end = as_list(ends[0], std::string("\"") + key + "\" entry");
    return text_of(end[0]);
  };
  const std::string input = one_end("input_layers");
  const std::string output = one_end("output_layers");

  // Walk back from the output: every layer must take exactly one tensor, the previous one's.
  std::vector<LayerEntry> reversed;
  // Names already visited. Without it a definition whose layers feed each other in a circle would
  // keep this loop running forever.
  std::set<std::string> seen;
  std::string at = output;
  for (;;) {
    auto found = by_name.find(at);
    if (found == by_name.end()) {
      throw BadDocument("network definition: no layer named '" + at + "'");
    }
    const LayerEntry& layer = found->second;
    if (!seen.insert(at).second) throw Unsupported(label(layer) + ": used more than once");
    reversed.push_back(layer);
    // Stops before the inbound nodes are read, since the input layer has no predecessor to follow.
    if (at == input) break;
    py::dict entry = py::reinterpret_borrow<py::dict>(layer.entry);
    py::list nodes = as_list(required(entry, "inbound_nodes", label(layer)), label(layer) + " inbound nodes");
    // One node stands for one call of the layer. Zero is refused as well, which is what happens
    // when the walk reaches an input layer other than the named one.
    if (nodes.size() != 1) {
      throw Unsupported(label(layer) + ": called " + std::to_string(nodes.size()) +
                        " times (shared layers are not supported)");
    }
    py::list tensors = as_list(nodes[0], label(layer) + " inbound node");
    if (tensors.size() != 1) {
      throw Unsupported(label(layer) + ": takes " + std::to_string(tensors.size()) +
                        " tensors (only a chain of layers is supported)");
    }
    py::list source = as_list(tensors[0], label(layer) + " inbound tensor");
    // A tensor reads [name, node index, tensor index, arguments], for example ["dense", 0, 0, {}].
    // A nonzero index would point at another call or another output of the source layer, which a
    // chain does not have.
    if (source.size() < 3 || source[1].cast<long>() != 0 || source[2].cast<long>() != 0) {
      throw Unsupported(label(layer) + ": inbound tensor " + text_of(source) +
                        " (only a chain of layers is supported)");
    }
    // Arguments can change what a layer computes: with {"training": true} a Dropout would no
    // longer be the identity that is_identity takes it for.
    if (source.size() > 3 && py::len(source[3]) != 0) {
      throw Unsupported(label(layer) + ": call arguments " + text_of(source[3]));
    }
    at = text_of(source[0]);
  }
  // The first comparison finds layers the walk never reached, the second finds duplicate names.
  // Four listed layers of which two are called "dense" give a map of three, so the model is
  // refused even if the walk visited all three.
  if (reversed.size() != by_name.size() || by_name.size() != layers.size()) {
    throw Unsupported("model: layers off the path from input to output (only a chain of layers "
                      "is supported)");
  }
  // The walk collected the layers from output to input, so they are turned round into computing
  // order.
  return {reversed.rbegin(), reversed.rend()};
}

std::vector<LayerEntry> chain_of(py::handle definition) {
  py::dict model = as_dict(definition, "the network");
  const std::string class_name = text_of(required(model, "class_name", "the network"));
  py::dict config = as_dict(required(model, "config", "the network"), "the network config");
  if (class_name == "Sequential") {
    // A Sequential model computes in the order of its list, so no inbound nodes are needed.
    py::list layers = as_list(required(config, "layers", "the model config"), "\"layers\"");
    std::vector<LayerEntry> chain;
    for (std::size_t i = 0; i < layers.size(); ++i) chain.push_back(layer_entry(layers[i], i));
    return chain;
  }
  // Keras 2 writes functional models under either of these two class names.
  if (class_name == "Model" || class_name == "Functional") return functional_chain(config);
  throw Unsupported("model: class " + class_name + " (Sequential and functional chains are supported)");
}

bool is_identity(const std::string& class_name) {
  for (auto name : identity_layers) {
    if (name == class_name) return true;
  }
  return false;
}

}  // namespace

Network read_network(py::handle definition, py::handle weights) {
  const std::vector<LayerEntry> chain = chain_of(definition);
  Weights stored(weights);
  std::optional<std::size_t> inputs;
  std::size_t width = 0;
  std::vector<Step> steps;
  for (const LayerEntry& layer : chain) {
    check_dtype(layer);
    // The input width comes from the first layer that states a shape, as long as no step has been
    // added. Shapes on later layers are not read; from there on each layer's width follows from
    // the one before.
    if (steps.empty() && !inputs) {
      inputs = feature_width(layer);
      if (inputs) width = *inputs;
    }
    if (layer.class_name == "InputLayer") {
      check_input_layer(layer);
    } else if (layer.class_name == "Dense") {
      DenseLayer dense;
      py::object units = required(layer.config, "units", label(layer));
      // The type test refuses 16.0 and "16". The sign is tested on a signed type, before the value
      // is converted to the unsigned size.
      if (!py::isinstance<py::int_>(units) || units.cast<long>() <= 0) {
        throw BadDocument("network definition: " + label(layer) + ": units " + text_of(units));
      }
      dense.units = units.cast<std::size_t>();
      dense.activation = activation_of(layer);
      // Only the first Dense can get here, because it leaves `inputs` set, so array 0 is its own
      // kernel. Looking at it does not advance `stored`, and take reads the same array again
      // below.
      if (!inputs) {
        // No shape given anywhere before: the kernel tells the width, as Keras builds on first use.
        auto kernel = py::array::ensure(
            py::reinterpret_borrow<py::sequence>(weights).size() > 0
                ? py::reinterpret_borrow<py::object>(py::reinterpret_borrow<py::sequence>(weights)[0])
                : py::none());
        // An empty weight list puts None here, which becomes an array of no dimensions and is
        // refused just as a flat list is.
        if (!kernel || kernel.ndim() != 2) {
          throw BadDocument("network definition: the input width is given by no layer");
        }
        inputs = std::size_t(kernel.shape(0));
        width = *inputs;
      }
      dense.inputs = width;
      // The kernel must be taken before the bias, as that is their order in the weight list.
      dense.kernel = stored.take(layer, "kernel", dense.inputs, dense.units);
      // Without a bias no array is consumed and the vector stays empty, which dense_forward reads
      // as nothing to add.
      if (flag(layer, "use_bias", true)) dense.bias = stored.take(layer, "bias", dense.units, std::nullopt);
      // This layer's units are the next one's inputs: after 7->16 the next kernel must have 16
      // rows.
      width = dense.units;
      steps.emplace_back(std::move(dense));
    } else if (layer.class_name == "Activation") {
      // The width is left alone, since an activation returns as many values as it gets.
      steps.emplace_back(ActivationLayer{activation_of(layer)});
    } else if (!is_identity(layer.class_name)) {
      // Identity layers fall through without adding a step, though their dtype has been checked
      // like that of the others.
      throw Unsupported(label(layer) + ": layer class " + layer.class_name);
    }
  }
  stored.check_all_used();
  // Reached when no layer gives a shape and there is no Dense to infer one from, for example with
  // a lone Activation.
  if (!inputs) throw BadDocument("network definition: the input width is given by no layer");
  if (steps.empty()) throw Unsupported("model: no layer that computes anything");
  return Network(*inputs, std::move(steps));
}

}  // namespace corvane::evaluator
