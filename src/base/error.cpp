/*
 * Keeps errors as shared nodes linked from wrapper to cause, so copying an Error shares its node
 * and a missing node means no error.
 */
#include "base/error.h"

namespace velmo {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target has no identity to search for, so it matches only an empty Error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace velmo
