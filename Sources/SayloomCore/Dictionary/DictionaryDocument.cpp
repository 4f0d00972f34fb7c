#include "Dictionary/DictionaryDocument.hpp"

namespace sayloom {

namespace rd = json_read;

std::vector<Replacement> DictionaryDocument::activeReplacements() const {
    std::vector<Replacement> out;
    for (const auto& r : replacements)
        if (r.isEnabled) out.push_back(r);
    return out;
}

Json toJson(const RuleProvenance& value) {
    Json j = {{"source", value.source}, {"addedAt", JSONEncoder::encodeDate(value.addedAt)}};
    if (value.reason) j["reason"] = *value.reason;
    if (value.approvedBy) j["approvedBy"] = *value.approvedBy;
    return j;
}

Json toJson(const Replacement& value) {
    Json j = {{"id", value.id.string()},
              {"match", value.match},
              {"replacement", value.replacement},
              {"preserveCase", value.preserveCase},
              {"isEnabled", value.isEnabled}};
    if (value.provenance) j["provenance"] = toJson(*value.provenance);
    return j;
}

Json toJson(const PendingSuggestion& value) {
    Json j = {{"id", value.id.string()},          {"match", value.match},
              {"replacement", value.replacement}, {"preserveCase", value.preserveCase},
              {"source", value.source},           {"proposedAt", JSONEncoder::encodeDate(value.proposedAt)}};
    if (value.reason) j["reason"] = *value.reason;
    return j;
}

Json toJson(const std::vector<Replacement>& rules) {
    Json a = Json::array();
    for (const auto& r : rules) a.push_back(toJson(r));
    return a;
}

Json toJson(const DictionaryDocument& value) {
    Json suggestions = Json::array();
    for (const auto& s : value.pendingSuggestions) suggestions.push_back(toJson(s));
    return Json{{"version", value.version},
                {"vocabulary", value.vocabulary},
                {"replacements", toJson(value.replacements)},
                {"pendingSuggestions", suggestions}};
}

RuleProvenance ruleProvenanceFromJson(const Json& json, const JSONDecoder& decoder) {
    rd::object(json, "provenance");
    RuleProvenance p;
    p.source = rd::string(rd::requiredMember(json, "source"), "source");
    if (auto* v = rd::optionalMember(json, "reason")) p.reason = rd::string(*v, "reason");
    p.addedAt = decoder.decodeDate(rd::requiredMember(json, "addedAt"));
    if (auto* v = rd::optionalMember(json, "approvedBy")) p.approvedBy = rd::string(*v, "approvedBy");
    return p;
}

Replacement replacementFromJson(const Json& json, const JSONDecoder& decoder) {
    rd::object(json, "a replacement");
    Replacement r;
    r.id = rd::uuid(rd::requiredMember(json, "id"), "id");
    r.match = rd::string(rd::requiredMember(json, "match"), "match");
    r.replacement = rd::string(rd::requiredMember(json, "replacement"), "replacement");
    r.preserveCase = rd::boolean(rd::requiredMember(json, "preserveCase"), "preserveCase");
    r.isEnabled = rd::boolean(rd::requiredMember(json, "isEnabled"), "isEnabled");
    if (auto* v = rd::optionalMember(json, "provenance")) r.provenance = ruleProvenanceFromJson(*v, decoder);
    return r;
}

PendingSuggestion pendingSuggestionFromJson(const Json& json, const JSONDecoder& decoder) {
    rd::object(json, "a pending suggestion");
    PendingSuggestion s;
    // Proposals written by hand or by older tools may leave out everything but
    // the two texts; the rest gets the defaults of a fresh proposal.
    auto* id = rd::optionalMember(json, "id");
    s.id = id ? rd::uuid(*id, "id") : Uuid::random();
    s.match = rd::string(rd::requiredMember(json, "match"), "match");
    s.replacement = rd::string(rd::requiredMember(json, "replacement"), "replacement");
    auto* preserve = rd::optionalMember(json, "preserveCase");
    s.preserveCase = preserve ? rd::boolean(*preserve, "preserveCase") : false;
    auto* source = rd::optionalMember(json, "source");
    s.source = source ? rd::string(*source, "source") : "agent:unknown";
    if (auto* v = rd::optionalMember(json, "reason")) s.reason = rd::string(*v, "reason");
    auto* proposed = rd::optionalMember(json, "proposedAt");
    s.proposedAt = proposed ? decoder.decodeDate(*proposed) : Date::now();
    return s;
}

std::vector<Replacement> replacementsFromJson(const Json& json, const JSONDecoder& decoder) {
    if (!json.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an array for key \"replacements\".");
    std::vector<Replacement> out;
    out.reserve(json.size());
    for (const auto& element : json) out.push_back(replacementFromJson(element, decoder));
    return out;
}

DictionaryDocument dictionaryDocumentFromJson(const Json& json, const JSONDecoder& decoder) {
    rd::object(json, "the dictionary document");
    DictionaryDocument d;
    auto* version = rd::optionalMember(json, "version");
    d.version = version ? rd::integer(*version, "version") : 1;
    if (auto* v = rd::optionalMember(json, "vocabulary")) {
        if (!v->is_array())
            throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an array for key \"vocabulary\".");
        for (const auto& term : *v) d.vocabulary.push_back(rd::string(term, "vocabulary"));
    }
    if (auto* v = rd::optionalMember(json, "replacements")) d.replacements = replacementsFromJson(*v, decoder);
    if (auto* v = rd::optionalMember(json, "pendingSuggestions")) {
        if (!v->is_array())
            throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an array for key \"pendingSuggestions\".");
        for (const auto& s : *v) d.pendingSuggestions.push_back(pendingSuggestionFromJson(s, decoder));
    }
    return d;
}

// The file is rewritten at every change; writing it token by token keeps that
// cheap beside the flush to disk. Members go in sorted key order, the layout of
// `toJson` written by the encoder.
std::string DictionaryDocument::encoded() const {
    std::string out;
    out.reserve(256 + replacements.size() * 320 + pendingSuggestions.size() * 256);
    platform::JsonStreamWriter w(out);
    auto date = [&](Date d) { w.string(platform::formatISO8601(d)); };
    w.beginObject();
    w.key("pendingSuggestions");
    w.beginArray();
    for (const auto& s : pendingSuggestions) {
        w.beginObject();
        w.key("id"), w.string(s.id.string());
        w.key("match"), w.string(s.match);
        w.key("preserveCase"), w.boolean(s.preserveCase);
        w.key("proposedAt"), date(s.proposedAt);
        if (s.reason) w.key("reason"), w.string(*s.reason);
        w.key("replacement"), w.string(s.replacement);
        w.key("source"), w.string(s.source);
        w.endObject();
    }
    w.endArray();
    w.key("replacements");
    w.beginArray();
    for (const auto& r : replacements) {
        w.beginObject();
        w.key("id"), w.string(r.id.string());
        w.key("isEnabled"), w.boolean(r.isEnabled);
        w.key("match"), w.string(r.match);
        w.key("preserveCase"), w.boolean(r.preserveCase);
        if (const auto& p = r.provenance) {
            w.key("provenance");
            w.beginObject();
            w.key("addedAt"), date(p->addedAt);
            if (p->approvedBy) w.key("approvedBy"), w.string(*p->approvedBy);
            if (p->reason) w.key("reason"), w.string(*p->reason);
            w.key("source"), w.string(p->source);
            w.endObject();
        }
        w.key("replacement"), w.string(r.replacement);
        w.endObject();
    }
    w.endArray();
    w.key("version"), w.integer(version);
    w.key("vocabulary");
    w.beginArray();
    for (const auto& term : vocabulary) w.string(term);
    w.endArray();
    w.endObject();
    return out;
}

DictionaryDocument DictionaryDocument::decode(std::string_view bytes) {
    auto decoder = makeJSONDecoder();
    return dictionaryDocumentFromJson(decoder.parse(bytes), decoder);
}

}  // namespace sayloom
