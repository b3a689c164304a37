// Asks the server for the suite's appearance choice and shows it.
fetch("/api/appearance")
  .then((r) => r.json())
  .then((a) => {
    document.getElementById("appearance").textContent = a.appearance;
  });
