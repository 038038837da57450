// The course page's own script: filters the catalogue, shows a quiz from the catalogue's data and
// a searchable glossary, and fills the recommended row once the page has settled.
(function () {
  "use strict";
  var data = window.COURSE_DATA;
  if (!data) return;

  var lessons = document.getElementById("lessons");
  var filters = document.getElementById("filters");
  var subjects = ["All"];
  data.lessons.forEach(function (lesson) {
    if (subjects.indexOf(lesson.subject) < 0) subjects.push(lesson.subject);
  });
  subjects.forEach(function (subject, index) {
    var button = document.createElement("button");
    button.textContent = subject;
    if (index === 0) button.className = "active";
    button.addEventListener("click", function () {
      filters.querySelectorAll("button").forEach(function (b) { b.classList.toggle("active", b === button); });
      lessons.querySelectorAll(".lesson").forEach(function (card) {
        card.hidden = subject !== "All" && card.dataset.subject !== subject;
      });
    });
    filters.appendChild(button);
  });

  function byId(id) {
    for (var i = 0; i < data.lessons.length; ++i) if (data.lessons[i].id === id) return data.lessons[i];
    return null;
  }

  var quiz = document.getElementById("quiz");
  function showQuiz(lesson) {
    quiz.textContent = "";
    var title = document.createElement("h2");
    title.textContent = "Check yourself: " + lesson.title;
    quiz.appendChild(title);
    var transcript = document.createElement("p");
    transcript.className = "muted";
    transcript.textContent = lesson.transcript[0];
    quiz.appendChild(transcript);
    var list = document.createElement("ol");
    lesson.quiz.forEach(function (item, q) {
      var entry = document.createElement("li");
      var question = document.createElement("p");
      question.textContent = item.question;
      entry.appendChild(question);
      item.answers.forEach(function (answer, a) {
        var label = document.createElement("label");
        var input = document.createElement("input");
        input.type = "radio";
        input.name = lesson.id + "-" + q;
        input.addEventListener("change", function () {
          entry.dataset.result = a === item.correct ? "right" : "wrong";
          question.title = item.explanation;
        });
        label.appendChild(input);
        label.appendChild(document.createTextNode(" " + answer));
        entry.appendChild(label);
      });
      list.appendChild(entry);
    });
    quiz.appendChild(list);
  }
  lessons.addEventListener("click", function (event) {
    var button = event.target.closest("button.open");
    var lesson = button && byId(button.dataset.lesson);
    if (lesson) {
      showQuiz(lesson);
      quiz.scrollIntoView({ behavior: "smooth" });
    }
  });
  showQuiz(data.lessons[0]);

  var glossary = document.getElementById("glossary");
  function showGlossary(filter) {
    var needle = filter.trim().toLowerCase();
    var fragment = document.createDocumentFragment();
    data.glossary.forEach(function (entry) {
      if (needle && entry.term.indexOf(needle) < 0 && entry.definition.toLowerCase().indexOf(needle) < 0) return;
      var term = document.createElement("dt");
      term.textContent = entry.term;
      var definition = document.createElement("dd");
      definition.textContent = entry.definition;
      fragment.appendChild(term);
      fragment.appendChild(definition);
    });
    glossary.textContent = "";
    glossary.appendChild(fragment);
  }
  var search = document.getElementById("glossary-search");
  search.addEventListener("input", function () { showGlossary(search.value); });
  showGlossary("");

  // The recommendations arrive after the page: the skeletons shimmer until then.
  window.addEventListener("load", function () {
    setTimeout(function () {
      var row = document.getElementById("recommended");
      var picks = data.lessons.filter(function (l) { return l.progress < 30; }).slice(0, 4);
      row.querySelectorAll("div").forEach(function (slot, i) {
        var pick = picks[i];
        if (!pick) return;
        slot.style.animation = "none";
        slot.style.background = "center / cover url(" + pick.image + ")";
        slot.title = pick.title;
      });
    }, 1500);
  });
})();
