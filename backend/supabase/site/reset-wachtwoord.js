// Sets a new password with the session that the recovery link carries in the address fragment.
"use strict";
(function () {
  const config = window.MIRELUNE_CONFIG || {};
  const form = document.getElementById("formulier");
  const melding = document.getElementById("melding");
  const knop = document.getElementById("opslaan");
  const params = new URLSearchParams(location.hash.slice(1));
  // The token must not linger in the address bar or the history.
  history.replaceState(null, "", location.pathname + location.search);

  function toon(tekst, soort) {
    melding.textContent = tekst;
    melding.className = "melding " + soort;
    melding.hidden = false;
  }

  const token = params.get("access_token");
  if (params.get("error") || !token || params.get("type") !== "recovery") {
    toon("Deze link is ongeldig of verlopen. Vraag in Mirelune een nieuwe herstelmail aan.", "fout");
    return;
  }
  if (!config.supabaseUrl || !config.anonKey) {
    toon("Deze pagina is niet goed ingesteld. Neem contact op met de beheerder.", "fout");
    return;
  }
  form.hidden = false;
  // For password managers: the account the new password belongs to.
  try {
    const claims = JSON.parse(atob(token.split(".")[1].replace(/-/g, "+").replace(/_/g, "/")));
    if (typeof claims.email === "string") document.getElementById("gebruiker").value = claims.email;
  } catch { /* not needed to go on */ }

  function headers() {
    return {
      apikey: config.anonKey,
      authorization: "Bearer " + token,
      "content-type": "application/json;charset=UTF-8",
      "x-supabase-api-version": "2024-01-01",
    };
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const wachtwoord = document.getElementById("wachtwoord").value;
    const herhaling = document.getElementById("herhaling").value;
    if ([...wachtwoord].length < 6) return toon("Het wachtwoord moet minstens 6 tekens hebben.", "fout");
    if (new TextEncoder().encode(wachtwoord).length > 72) return toon("Het wachtwoord mag hoogstens 72 tekens hebben.", "fout");
    if (wachtwoord !== herhaling) return toon("De twee wachtwoorden komen niet overeen.", "fout");
    knop.disabled = true;
    melding.hidden = true;
    let antwoord;
    try {
      antwoord = await fetch(config.supabaseUrl.replace(/\/+$/, "") + "/auth/v1/user", {
        method: "PUT",
        headers: headers(),
        body: JSON.stringify({ password: wachtwoord }),
      });
    } catch {
      knop.disabled = false;
      return toon("Geen verbinding met de server. Controleer je internetverbinding en probeer het opnieuw.", "fout");
    }
    if (antwoord.ok) {
      form.hidden = true;
      toon("Je wachtwoord is gewijzigd. Je kunt nu in Mirelune inloggen met je nieuwe wachtwoord.", "gelukt");
      // The link's session has done its work.
      fetch(config.supabaseUrl.replace(/\/+$/, "") + "/auth/v1/logout?scope=local", { method: "POST", headers: headers() })
        .catch(() => {});
      return;
    }
    knop.disabled = false;
    let code = "";
    try {
      code = (await antwoord.json()).code || "";
    } catch { /* no JSON body */ }
    if (code === "same_password") toon("Kies een ander wachtwoord dan je huidige.", "fout");
    else if (code === "weak_password") toon("Het wachtwoord is te kort (minimaal 6 tekens).", "fout");
    else if (antwoord.status === 401 || antwoord.status === 403) {
      form.hidden = true;
      toon("Deze link is verlopen. Vraag in Mirelune een nieuwe herstelmail aan.", "fout");
    } else toon("Er ging iets mis. Probeer het opnieuw.", "fout");
  });
})();
