#pragma once
// The io_context behind an executor that is one of its strands or the
// io_context's own executor; null for any other executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quenmar {

inline boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor) {
  using Loop = boost::asio::io_context::executor_type;
  if (const auto* strand = executor.target<boost::asio::strand<Loop>>())
    return &strand->get_inner_executor().context();
  if (const auto* loop = executor.target<Loop>()) return &loop->context();
  return nullptr;
}

}  // namespace quenmar
