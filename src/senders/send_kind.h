#pragma once
// Who asked for a send. An operator's send is refused with `rate` when the limit is reached; an
// automatic delivery of a print waits for the limit instead of being dropped.
namespace zovik {

enum class SendKind { operator_request, automatic };

}  // namespace zovik
