// The evaluation scope: a TensorFlow v1 session, entered as a context, in which metric tensors
// are turned into numbers with eval().
#pragma once

#include "module/context.hpp"

namespace corvane {

// Under TensorFlow 2's eager default a tensor has no eval(); a fresh graph made the default for
// the scope's duration gives the session its graph, and everything built in it is dropped with
// the scope. The global execution mode is never touched.
template <class Body>
void evaluation_scope(const Namespace& ns, Body&& body) {
  py::object graph = ns["tf"].attr("Graph")();
  with_context(graph.attr("as_default")(), [&] {
    // Interned names: tf.compat.v1 is a module wrapper that caches each name object it sees.
    py::object v1 = ns["tf"].attr(interned("compat")).attr(interned("v1"));
    py::object session = v1.attr(interned("Session"))();
    with_context(session, body);
  });
}

// eval() of a tensor in the entered session.
inline py::object evaluate(const py::object& tensor) { return tensor.attr("eval")(); }

}  // namespace corvane
