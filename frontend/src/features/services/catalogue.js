// The fixed catalogue of services that combined mode can route. The icon key selects the badge
// colour and the mark is its letters, distinct for every entry (four names start with "T");
// the domains are informational only and are never sent.
export const SERVICE_CATALOGUE = Object.freeze([
  { id: 'telegram', name: 'Telegram', icon: 'telegram', mark: 'Tg', domains: ['telegram.org', 't.me', 'web.telegram.org'] },
  { id: 'discord', name: 'Discord', icon: 'discord', mark: 'Dc', domains: ['discord.com', 'discord.gg'] },
  { id: 'youtube', name: 'YouTube', icon: 'youtube', mark: 'YT', domains: ['youtube.com', 'youtu.be'] },
  { id: 'twitch', name: 'Twitch', icon: 'twitch', mark: 'Tw', domains: ['twitch.tv'] },
  { id: 'chatgpt', name: 'ChatGPT', icon: 'chatgpt', mark: 'AI', domains: ['chatgpt.com', 'openai.com'] },
  { id: 'twitter', name: 'Twitter', icon: 'twitter', mark: 'X', domains: ['twitter.com', 'x.com'] },
  { id: 'instagram', name: 'Instagram', icon: 'instagram', mark: 'Ig', domains: ['instagram.com'] },
  { id: 'tiktok', name: 'TikTok', icon: 'tiktok', mark: 'Tk', domains: ['tiktok.com'] },
  { id: 'facebook', name: 'Facebook', icon: 'facebook', mark: 'f', domains: ['facebook.com'] },
  { id: 'cloudflare', name: 'CloudFlare', icon: 'cloudflare', mark: 'CF', domains: ['cloudflare.com'] },
  { id: 'roblox', name: 'Roblox', icon: 'roblox', mark: 'R', domains: ['roblox.com'] },
  { id: 'soundcloud', name: 'SoundCloud', icon: 'soundcloud', mark: 'SC', domains: ['soundcloud.com'] },
  { id: 'whatsapp', name: 'WhatsApp', icon: 'whatsapp', mark: 'WA', domains: ['whatsapp.com'] },
  { id: 'notion', name: 'Notion', icon: 'notion', mark: 'N', domains: ['notion.so'] },
  { id: 'figma', name: 'Figma', icon: 'figma', mark: 'F', domains: ['figma.com'] },
  { id: 'google_ai', name: 'Google AI', icon: 'google_ai', mark: 'G', domains: ['gemini.google.com'] },
]);
