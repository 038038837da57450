  // What every page-side sender of a call shares: the program's caps and the members of its
  // window messages, written in by the build from the program's own definitions.
  var MESSAGE_CAP = @VELMORA_PAGE_MESSAGE_CAP@;
  var NAME_CAP = @VELMORA_COMMAND_NAME_CAP@;
  var REPLY_MEMBER = "@VELMORA_REPLY_MEMBER@";
  var EVENT_MEMBER = "@VELMORA_EVENT_MEMBER@";
  var CLOSED = "the desktop bridge is closed to this document, since it set document.domain";

  // A call as it goes on the wire: the command name, the argument text, and their lengths in
  // UTF-16 units. A name longer than any the program knows goes only far enough to be refused as
  // too long. Text over the program's size cap is not to be sent at all: the program refuses
  // such a call without reading it. A length in UTF-16 units never exceeds the UTF-8 bytes the
  // program counts, so no call under the cap is held back. The lengths let the program tell text
  // that reached it whole from text that the engine cut at an unpaired surrogate on the way.
  function measureCall(command, text) {
    var name = String(command);
    if (name.length > NAME_CAP) name = name.slice(0, NAME_CAP + 1);
    return {
      name: name,
      nameUnits: name.length,
      text: text,
      textUnits: text.length,
      overCap: name.length + text.length > MESSAGE_CAP,
    };
  }

  // The window message that answers call `id` with the program's outcome ({ok, value} or
  // {ok, error}).
  function replyMessage(id, outcome) {
    var message = {};
    message[REPLY_MEMBER] = { id: id, ok: outcome.ok, value: outcome.value, error: outcome.error };
    return message;
  }
