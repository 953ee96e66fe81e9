/*
 * Turns a batch of ended spans into one OTLP request, a tree of resources, scopes and spans.
 * ToExportRequest walks the batch once, finds or creates the resource and scope group of each span
 * through two maps, and hands a new protobuf span to FillSpan, which copies the fields with the
 * help of the small converters above it. The request owns all the messages; the maps hold bare
 * pointers into it and are gone at return.
 */
#include "internal/telemetry/otlp.h"

#include <chrono>
#include <map>
#include <string>

namespace klev::telemetry {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace tracepb = opentelemetry::proto::trace::v1;

uint64_t UnixNanos(base::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The wire field is unsigned, so a time before the epoch becomes 0; a plain cast would turn -1
  // into 18446744073709551615.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void PutAttrs(const std::vector<trace::Attribute>& attrs,
              google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  for (const auto& a : attrs) {
    // A skipped attribute leaves no entry and is not added to the dropped count.
    if (a.IsEmpty()) continue;
    auto* kv = out->Add();
    kv->set_key(a.key);
    auto* v = kv->mutable_value();
    // The variant holds one type at a time, so at most one of these tests matches; get_if gives
    // null for the others.
    if (auto* s = std::get_if<std::string>(&a.value)) v->set_string_value(*s);
    if (auto* i = std::get_if<int64_t>(&a.value)) v->set_int_value(*i);
    if (auto* b = std::get_if<bool>(&a.value)) v->set_bool_value(*b);
    if (auto* d = std::get_if<double>(&a.value)) v->set_double_value(*d);
  }
}

tracepb::Span::SpanKind Kind(trace::SpanKind k) {
  switch (k) {
    case trace::SpanKind::Internal:
      return tracepb::Span::SPAN_KIND_INTERNAL;
    case trace::SpanKind::Server:
      return tracepb::Span::SPAN_KIND_SERVER;
    case trace::SpanKind::Client:
      return tracepb::Span::SPAN_KIND_CLIENT;
    case trace::SpanKind::Producer:
      return tracepb::Span::SPAN_KIND_PRODUCER;
    case trace::SpanKind::Consumer:
      return tracepb::Span::SPAN_KIND_CONSUMER;
    default:
      return tracepb::Span::SPAN_KIND_UNSPECIFIED;
  }
}

// The wire numbers OK and ERROR the other way round from the interface's.
tracepb::Status::StatusCode Code(trace::StatusCode c) {
  switch (c) {
    case trace::StatusCode::Ok:
      return tracepb::Status::STATUS_CODE_OK;
    case trace::StatusCode::Error:
      return tracepb::Status::STATUS_CODE_ERROR;
    default:
      return tracepb::Status::STATUS_CODE_UNSET;
  }
}

void FillSpan(const trace::SpanData& s, tracepb::Span* out) {
  out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
  out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
  out->set_trace_state(s.context.trace_state);
  // A root span leaves the field empty, which is how a receiver tells it from a child; an ID of
  // zero bytes would not be empty.
  if (s.HasParent()) out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
  out->set_flags(s.context.flags);
  out->set_name(s.name);
  out->set_kind(Kind(s.kind));
  out->set_start_time_unix_nano(UnixNanos(s.start_time));
  out->set_end_time_unix_nano(UnixNanos(s.end_time));
  PutAttrs(s.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(s.dropped_attributes);
  for (const auto& e : s.events) {
    auto* ev = out->add_events();
    ev->set_time_unix_nano(UnixNanos(e.time));
    ev->set_name(e.name);
    PutAttrs(e.attributes, ev->mutable_attributes());
  }
  out->set_dropped_events_count(s.dropped_events);
  for (const auto& l : s.links) {
    auto* lk = out->add_links();
    lk->set_trace_id(l.context.trace_id.data(), l.context.trace_id.size());
    lk->set_span_id(l.context.span_id.data(), l.context.span_id.size());
    lk->set_trace_state(l.context.trace_state);
    PutAttrs(l.attributes, lk->mutable_attributes());
    lk->set_flags(l.context.flags);
  }
  out->set_dropped_links_count(s.dropped_links);
  // An unset status leaves the whole message out, and a description set without a code goes with
  // it.
  if (s.status.code != trace::StatusCode::Unset) {
    out->mutable_status()->set_code(Code(s.status.code));
    out->mutable_status()->set_message(s.status.description);
  }
}

}  // namespace

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest ToExportRequest(
    const std::vector<trace::SpanData>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  // Keyed by address, not content: two equal resources in separate objects make two groups. Spans
  // without a resource share the null key.
  std::map<const trace::Resource*, tracepb::ResourceSpans*> by_resource;
  std::map<std::pair<tracepb::ResourceSpans*, std::string>, tracepb::ScopeSpans*> by_scope;
  for (const auto& s : spans) {
    // operator[] inserts a null pointer for a new key, so null means the group is still to be
    // made. Writing through the reference stores it for later spans.
    auto& rs = by_resource[s.resource.get()];
    if (!rs) {
      rs = req.add_resource_spans();
      if (s.resource) {
        PutAttrs(s.resource->attributes, rs->mutable_resource()->mutable_attributes());
        rs->set_schema_url(s.resource->schema_url);
      }
    }
    // The NUL separators keep the parts apart: name "ab" with version "c" would otherwise give the
    // same key as "a" with "bc".
    std::string scope_key = s.scope.name + '\0' + s.scope.version + '\0' + s.scope.schema_url;
    // The resource group is part of the key because one scope used under two resources needs an
    // entry in both.
    auto& ss = by_scope[{rs, scope_key}];
    if (!ss) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope.name);
      ss->mutable_scope()->set_version(s.scope.version);
      ss->set_schema_url(s.scope.schema_url);
    }
    FillSpan(s, ss->add_spans());
  }
  return req;
}

}  // namespace klev::telemetry
