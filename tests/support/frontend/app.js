// Marks the page as started once the IPC script is there.
document.getElementById("status").textContent = window.__KORV__ ? "ready" : "no IPC";
