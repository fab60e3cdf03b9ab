// The fixed catalogue of services that combined mode can route. The icon key selects the badge
// colour; the domains are informational only and are never sent.
export const SERVICE_CATALOGUE = Object.freeze([
  { id: 'telegram', name: 'Telegram', icon: 'telegram', domains: ['telegram.org', 't.me', 'web.telegram.org'] },
  { id: 'discord', name: 'Discord', icon: 'discord', domains: ['discord.com', 'discord.gg'] },
  { id: 'youtube', name: 'YouTube', icon: 'youtube', domains: ['youtube.com', 'youtu.be'] },
  { id: 'twitch', name: 'Twitch', icon: 'twitch', domains: ['twitch.tv'] },
  { id: 'chatgpt', name: 'ChatGPT', icon: 'chatgpt', domains: ['chatgpt.com', 'openai.com'] },
  { id: 'twitter', name: 'Twitter', icon: 'twitter', domains: ['twitter.com', 'x.com'] },
  { id: 'instagram', name: 'Instagram', icon: 'instagram', domains: ['instagram.com'] },
  { id: 'tiktok', name: 'TikTok', icon: 'tiktok', domains: ['tiktok.com'] },
  { id: 'facebook', name: 'Facebook', icon: 'facebook', domains: ['facebook.com'] },
  { id: 'cloudflare', name: 'CloudFlare', icon: 'cloudflare', domains: ['cloudflare.com'] },
  { id: 'roblox', name: 'Roblox', icon: 'roblox', domains: ['roblox.com'] },
  { id: 'soundcloud', name: 'SoundCloud', icon: 'soundcloud', domains: ['soundcloud.com'] },
  { id: 'whatsapp', name: 'WhatsApp', icon: 'whatsapp', domains: ['whatsapp.com'] },
  { id: 'notion', name: 'Notion', icon: 'notion', domains: ['notion.so'] },
  { id: 'figma', name: 'Figma', icon: 'figma', domains: ['figma.com'] },
  { id: 'google_ai', name: 'Google AI', icon: 'google_ai', domains: ['gemini.google.com'] },
]);

export const DEFAULT_SERVICES = Object.freeze(['telegram', 'discord', 'youtube']);
