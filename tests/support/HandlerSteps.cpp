// HandlerRig::Run: the step tables of HandlerSteps.h played on the rig.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "support/DnsMessages.h"
#include "support/HandlerRig.h"

namespace testsupport {

namespace {

/// The question of `datagram` (name, type and class), as its bytes lie after the header.
Bytes QuestionOf(const Bytes& datagram) {
  // QuestionEndOf never returns more than the datagram's size, so 12 or less means that no byte
  // follows the header; begin() + 12 could then lie past the end.
  const std::size_t end = QuestionEndOf(datagram);
  return end <= 12 ? Bytes{} : Bytes(datagram.begin() + 12, datagram.begin() + end);
}

}  // namespace

// Each step goes to the branch for its type, chosen at compile time. An ASSERT that fails leaves
// only the lambda, not the loop, so the later steps still run. queries_ and taken_ outlive the
// call, so a second Run on the same rig can refer to them.
void HandlerRig::Run(std::span<const HandlerStep> steps) {
  for (std::size_t number = 0; number < steps.size(); ++number) {
    SCOPED_TRACE("step " + std::to_string(number + 1));
    std::visit(
        [&](const auto& step) {
          using Kind = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<Kind, ClientQuery>) {
            Bytes query = BuildQuery(step.id, step.name, step.type);
            if (step.flags) {
              // Flags of 0x0120 are passed as 0x01 for byte 2 and 0x20 for byte 3.
              query = WithFlags(std::move(query), static_cast<std::uint8_t>(*step.flags >> 8),
                                static_cast<std::uint8_t>(*step.flags));
            }
            // Kept with its flags applied, since ExpectAnswer builds what it expects from these
            // bytes; a second query under the same ID replaces the first.
            queries_[step.id] = query;
            handler.QueryArrived(query, step.from, now);
          } else if constexpr (std::is_same_v<Kind, ExpectUpstream>) {
            auto sent = output.NextUpstream();
            ASSERT_TRUE(sent) << "nothing went upstream; expected " << step.name;
            const Bytes asked = BuildQuery(0, step.name, step.type);
            EXPECT_EQ(sent->upstream, step.upstream) << "the upstream it went to";
            EXPECT_EQ(QuestionOf(sent->bytes), QuestionOf(asked))
                << "the question that went upstream";
            // Several clients may have asked the same question, so the forwarded ID must differ
            // from that of each one.
            for (const auto& [id, query] : queries_) {
              if (QuestionOf(query) == QuestionOf(asked)) {
                EXPECT_NE(IdOf(sent->bytes), id) << "forwarded under the client's own ID";
              }
            }
            taken_.push_back(std::move(*sent));
          } else if constexpr (std::is_same_v<Kind, UpstreamReply>) {
            ASSERT_FALSE(taken_.empty()) << "no datagram went upstream to answer";
            // With three datagrams taken the default is number 2; the check above keeps size() - 1
            // from wrapping round when there are none.
            const std::size_t to = step.to.value_or(taken_.size() - 1);
            ASSERT_LT(to, taken_.size()) << "no datagram number " << to << " was taken";
            const Sent& sent = taken_[to];
            // `truncated` wins over `rcode`, and `ttl` counts only when neither is set.
            Bytes reply = step.truncated    ? BuildTruncatedAnswer(sent.bytes)
                          : step.rcode != 0 ? BuildFailure(sent.bytes, step.rcode)
                                            : WithAnswerTtl(BuildAnswer(sent.bytes), step.ttl);
            Reply(sent, reply, now);
          } else if constexpr (std::is_same_v<Kind, TimePasses>) {
            now += step.by;
            handler.CompleteDue(now);
          } else if constexpr (std::is_same_v<Kind, ExpectAnswer>) {
            const auto answer = answers.Receive();
            ASSERT_TRUE(answer) << "nothing reached the answer endpoint";
            if (step.bytes) {
              EXPECT_EQ(*answer, *step.bytes);
            } else if (step.empty) {
              EXPECT_EQ(*answer, Bytes{}) << "an empty datagram";
            } else {
              const auto query = queries_.find(step.id);
              ASSERT_NE(query, queries_.end()) << "no client query of ID " << step.id;
              // Built from the client's query, not from the datagram that went upstream, so an ID
              // or spelling not restored fails here.
              EXPECT_EQ(*answer, step.rcode != 0
                                     ? BuildFailure(query->second, step.rcode)
                                     : WithAnswerTtl(BuildAnswer(query->second), step.ttl))
                  << "the answer to the query of ID " << step.id;
            }
          } else {
            // A kind added to HandlerStep without its own branch stops the build here instead of
            // running as ExpectNothing.
            static_assert(std::is_same_v<Kind, ExpectNothing>);
            EXPECT_FALSE(output.NextUpstream()) << "a datagram went upstream";
            EXPECT_FALSE(answers.Receive()) << "a datagram reached the answer endpoint";
          }
        },
        steps[number]);
  }
}

}  // namespace testsupport
