// Asks the backend one command, shows its answer and lists the titles of ingested
// conversations as their events arrive.
(function () {
  "use strict";
  var nusk = window.__NUSK__;
  var answer = document.getElementById("answer");
  var list = document.getElementById("ingested");

  function ask() {
    answer.textContent = "asking…";
    return nusk.invoke("cmd_extension_status", {}).then(
      function (status) {
        answer.textContent = JSON.stringify(status);
        return status;
      },
      function (error) {
        answer.textContent = "error: " + error;
        throw error;
      });
  }

  nusk.listen("vault_conversation_ingested", function (event) {
    var item = document.createElement("li");
    item.textContent = event.payload.title;
    list.appendChild(item);
  });
  document.getElementById("ask").addEventListener("click", function () { ask().catch(function () {}); });
  window.nuskPage = { ask: ask };
  ask().catch(function () {});
})();
