// Placeholder page: shows that the bridge answers.
const root = document.getElementById("root");
const icon = "/assets/128x128@2x.png";
const support = "@SUPPORT_URL@";

async function render() {
  const version = await window.brixel.version().catch(() => "");
  const diag = await window.brixel.invoke("is_diag_mode").catch(() => false);
  root.innerHTML = `<div class="container"><img src="${icon}" alt="Brixel" width="96">
    <h1 class="title">Brixel</h1><p>Version ${version}</p><p>diag: ${diag}</p>
    <p class="support">${support}</p></div>`;
}
render();
