// Asks before a change that replaces or removes a save: the form says what in data-confirma.
// Without this script the forms still work, only without the question.
"use strict";
document.addEventListener("submit", function (event) {
  var form = event.target;
  var pregunta = form.getAttribute("data-confirma");
  if (pregunta && !window.confirm(pregunta)) event.preventDefault();
});
// A file chosen for an upload shows its name as the save's name when none was typed.
document.addEventListener("change", function (event) {
  var input = event.target;
  if (input.type !== "file" || !input.files || input.files.length === 0) return;
  var nom = input.form && input.form.querySelector("input[name=nom]");
  if (nom && nom.type !== "hidden" && nom.value === "") nom.placeholder = input.files[0].name;
});
