// Landing page of the confirmation link: says whether it worked. The program signs in by itself,
// so the session that the link carries is ended again.
"use strict";
(function () {
  const config = window.MIRELUNE_CONFIG || {};
  const melding = document.getElementById("melding");
  const params = new URLSearchParams(location.hash.slice(1));
  history.replaceState(null, "", location.pathname + location.search);
  const token = params.get("access_token");
  if (params.get("error") || !token) {
    melding.textContent = "Deze bevestigingslink is ongeldig of verlopen. Meld je in Mirelune opnieuw aan om een nieuwe link te krijgen.";
    melding.className = "melding fout";
    return;
  }
  melding.textContent = "Je e-mailadres is bevestigd. Je kunt nu inloggen in Mirelune.";
  melding.className = "melding gelukt";
  if (config.supabaseUrl && config.anonKey) {
    fetch(config.supabaseUrl.replace(/\/+$/, "") + "/auth/v1/logout?scope=local", {
      method: "POST",
      headers: { apikey: config.anonKey, authorization: "Bearer " + token },
    }).catch(() => {});
  }
})();
