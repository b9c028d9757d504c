"use strict";
// Lists the events as text.
async function load() {
  const answer = await fetch("/api/events");
  const { events } = await answer.json();
  const list = document.getElementById("events");
  list.replaceChildren(...events.map((event) => {
    const item = document.createElement("li");
    item.textContent = `${event.id} ${event.method} ${event.path} ${event.status}`;
    return item;
  }));
}
load();
